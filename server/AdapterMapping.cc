// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AdapterMapping.h"

#include "llrf/Exception.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace tessavo {

  namespace {

    // Reads a login from a private two-line file and merges it into an XML template to produce a
    // mapping file. The reader hands back the credentials, which the writer takes as an optional
    // login. The writer parses the template into a tree, checks it, adds the login element to that
    // tree in memory and only then creates the output. Each problem leaves through fail() as an
    // exception, while the two deleters release the libxml2 tree and the stdio stream.
    struct FreeDocument {
      void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
    };

    struct CloseFile {
      void operator()(std::FILE* file) const { std::fclose(file); }
    };

    [[noreturn]] void fail(const std::string& fileName, const std::string& problem)
    {
      throw llrf::runtime_error(fileName + ": " + problem);
    }

    const xmlChar* xml(const char* text)
    {
      return reinterpret_cast<const xmlChar*>(text);
    }

    bool isElement(const xmlNode* node, const char* name)
    {
      return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, xml(name)) == 0;
    }

    // Depth first over the node, its following siblings and their descendants, so a match at any
    // depth is found; a null node, such as the children of an empty element, ends the recursion.
    const xmlNode* findElement(const xmlNode* node, const char* name)
    {
      for(; node != nullptr; node = node->next) {
        if(isElement(node, name)) {
          return node;
        }
        if(const xmlNode* found = findElement(node->children, name)) {
          return found;
        }
      }
      return nullptr;
    }

    // Looks at direct children only, unlike findElement(), so an element of that name nested
    // deeper does not count.
    xmlNode* childElement(xmlNode* parent, const char* name)
    {
      for(xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if(isElement(child, name)) {
          return child;
        }
      }
      return nullptr;
    }

  } // namespace

  Credentials readCredentials(const std::string& fileName)
  {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if(fd < 0) {
      fail(fileName, std::string("cannot be opened: ") + std::strerror(errno));
    }
    const std::unique_ptr<std::FILE, CloseFile> file(::fdopen(fd, "r"));
    if(!file) {
      ::close(fd);
      fail(fileName, std::string("cannot be read: ") + std::strerror(errno));
    }
    // Asking the open descriptor instead of the path examines the very file that is read below.
    struct stat status {};
    if(::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      fail(fileName, "is not a regular file");
    }
    // Any bit for group or others refuses the file: 0640 leaves 0040 under this mask, 0600 leaves
    // 0.
    if((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      fail(fileName, "holds a password, but its group or others may access it (chmod 600)");
    }

    std::string text;
    char buffer[4096];
    for(std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
      text.append(buffer, n);
    }
    std::istringstream lines(text);
    Credentials credentials;
    std::getline(lines, credentials.username);
    std::getline(lines, credentials.password);
    std::string rest;
    // With the null character as delimiter, line ends do not stop the read, so all further lines
    // land in rest.
    std::getline(lines, rest, '\0');
    if(credentials.username.empty() || credentials.password.empty()) {
      fail(fileName, "needs the user name on its first line and the password on its second");
    }
    // "user\npass\n" leaves rest empty and "user\npass\n\n" leaves "\n"; both pass.
    if(!rest.empty() && rest != "\n") {
      fail(fileName, "has more than two lines");
    }
    return credentials;
  }

  void writeAdapterMapping(const std::string& templateFile, const std::string& mappingFile,
                           const std::optional<Credentials>& login)
  {
    // libxml2 may not fetch anything over the network, and prints nothing itself; its message goes
    // into the exception instead.
    const std::unique_ptr<xmlDoc, FreeDocument> document(
        xmlReadFile(templateFile.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if(!document) {
      const xmlError* error = xmlGetLastError();
      fail(templateFile,
           "cannot be read" +
               (error != nullptr && error->message != nullptr ? ": " + std::string(error->message) : std::string()));
    }
    xmlNode* root = xmlDocGetRootElement(document.get());
    if(root == nullptr || !isElement(root, "uamapping")) {
      fail(templateFile, "the root element is not <uamapping>");
    }
    // Checked without credentials, too, and at any depth.
    if(findElement(root, "login") != nullptr) {
      fail(templateFile, "holds a <login>; the login comes from the credentials file named in the configuration");
    }

    if(login) {
      xmlNode* config = childElement(root, "config");
      const xmlNode* security = config != nullptr ? childElement(config, "security") : nullptr;
      if(security == nullptr) {
        fail(templateFile, "a login needs encrypted endpoints: <config> has no <security>");
      }
      // libxml2 returns a copy that the caller must release with xmlFree, or null where the
      // attribute is missing, which is accepted.
      std::unique_ptr<xmlChar, decltype(xmlFree)> unsecure(xmlGetNoNsProp(security, xml("unsecure")), xmlFree);
      if(unsecure) {
        std::string value(reinterpret_cast<const char*>(unsecure.get()));
        // Makes the comparison ignore case, so "True" counts as well; the unsigned char parameter
        // keeps negative char values out of toupper().
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::toupper(c); });
        if(value == "TRUE") {
          fail(templateFile, "a login needs encrypted endpoints only, not <security unsecure=\"true\">");
        }
      }
      // The new node belongs to the document and is freed with it.
      xmlNode* element = xmlNewChild(config, nullptr, xml("login"), nullptr);
      xmlNewProp(element, xml("username"), xml(login->username.c_str()));
      xmlNewProp(element, xml("password"), xml(login->password.c_str()));
    }

    // O_EXCL makes the check for an existing file and the creation one step, and the mode applies
    // from creation on, so the password is never in a file open to others.
    const int fd = ::open(mappingFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if(fd < 0) {
      fail(mappingFile, errno == EEXIST ? std::string("exists already; the server writes it at every start from ") +
                                              templateFile + ", so move its settings there and remove it"
                                        : std::string("cannot be created: ") + std::strerror(errno));
    }
    const std::unique_ptr<std::FILE, CloseFile> file(::fdopen(fd, "w"));
    // Flushing here reports a failed write of buffered data, which the deleter's fclose() would
    // ignore.
    if(!file || xmlDocDump(file.get(), document.get()) < 0 || std::fflush(file.get()) != 0) {
      // Saved first, since unlink() and close() may change errno before the message is built.
      const int error = errno;
      ::unlink(mappingFile.c_str());
      // Without a stream nothing else owns the descriptor; otherwise the stream's deleter closes
      // it when fail() throws.
      if(!file) {
        ::close(fd);
      }
      fail(mappingFile, std::string("cannot be written: ") + std::strerror(error));
    }
  }

} // namespace tessavo
