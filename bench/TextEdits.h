// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// The edits that the server benchmarks make to the files of a deployment made from the example. Each throws
// std::runtime_error naming the file where the text is not as expected, so that a changed example stops the run.

#include <string>

namespace bench {

  /** The configuration without its module `name`, which it must have. */
  std::string withoutModule(const std::string& config, const std::string& name, const std::string& fileName);

  /** The value of the configuration's one string variable `name`, which it must have. */
  std::string stringVariable(const std::string& config, const std::string& name, const std::string& fileName);

  /** The text with the list that follows its one occurrence of `opening`, up to the next "}", replaced. */
  std::string replaceList(const std::string& text, const std::string& opening, const std::string& list,
                          const std::string& fileName);

  /** The text with its one occurrence of `from` replaced. */
  std::string replaceOnce(const std::string& text, const std::string& from, const std::string& to,
                          const std::string& fileName);

} // namespace bench
