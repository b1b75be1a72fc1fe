// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChimeraTK/VersionNumber.h"

#include <atomic>

namespace ChimeraTK {

  namespace {
    std::uint64_t nextValue()
    {
      static std::atomic<std::uint64_t> last{0};
      return ++last;
    }
  } // namespace

  VersionNumber::VersionNumber() : VersionNumber(std::chrono::system_clock::now()) {}

  VersionNumber::VersionNumber(std::nullptr_t) : _value(0) {}

  VersionNumber::VersionNumber(std::chrono::system_clock::time_point timestamp) : _value(nextValue()), _time(timestamp)
  {
  }

  VersionNumber::operator std::string() const
  {
    // Appending rather than "v" + string: g++ 12 gives a false -Wrestrict warning for the latter at -O3.
    std::string text = std::to_string(_value);
    text.insert(0, 1, 'v');
    return text;
  }

  std::ostream& operator<<(std::ostream& stream, const VersionNumber& version)
  {
    return stream << std::string(version);
  }

} // namespace ChimeraTK
