// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// The few libxml2 helpers the server's files share: its configuration, the adapter's mapping and the settings.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>

namespace tessavo::xml {

  struct FreeDocument {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
  };
  using Document = std::unique_ptr<xmlDoc, FreeDocument>;

  inline const xmlChar* text(const char* characters)
  {
    return reinterpret_cast<const xmlChar*>(characters);
  }

  inline std::string name(const xmlNode* node)
  {
    return reinterpret_cast<const char*>(node->name);
  }

  inline bool isElement(const xmlNode* node, const char* elementName)
  {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, text(elementName)) == 0;
  }

  /** The attribute's value, or nothing when the element has no such attribute. */
  inline std::optional<std::string> attribute(const xmlNode* node, const char* attributeName)
  {
    xmlChar* value = xmlGetNoNsProp(node, text(attributeName));
    if(value == nullptr) {
      return std::nullopt;
    }
    std::string result(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return result;
  }

  /** The first child element of that name, or nullptr. */
  inline xmlNode* child(xmlNode* parent, const char* elementName)
  {
    for(xmlNode* node = parent->children; node != nullptr; node = node->next) {
      if(isElement(node, elementName)) {
        return node;
      }
    }
    return nullptr;
  }

  /** Reads a file without network access and without printing; nullptr when it cannot be read. */
  inline Document read(const std::string& fileName)
  {
    return Document(xmlReadFile(fileName.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  }

  /** libxml2's message for the last failure as ": message", without its line end; empty when there is none. */
  inline std::string lastError()
  {
    const xmlError* error = xmlGetLastError();
    std::string message = error != nullptr && error->message != nullptr ? error->message : "";
    while(!message.empty() && message.back() == '\n') {
      message.pop_back();
    }
    return message.empty() ? message : ": " + message;
  }

} // namespace tessavo::xml
