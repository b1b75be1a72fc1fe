// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace ChimeraTK {

  /**
   * The version stamped on every transfer. Numbers made by the default constructor increase strictly; the null
   * version ("never written") is smaller than all of them.
   */
  class VersionNumber {
   public:
    /** A new number, greater than every number made before, stamped with the current time. */
    VersionNumber();
    /** The null version: what an accessor reports before its first transfer. */
    explicit VersionNumber(std::nullptr_t);
    /** A new number, greater than every number made before, carrying the given time stamp. */
    explicit VersionNumber(std::chrono::system_clock::time_point timestamp);
    VersionNumber(const VersionNumber&) = default;
    VersionNumber& operator=(const VersionNumber&) = default;

    /** The time stamp; the epoch for the null version. */
    [[nodiscard]] std::chrono::time_point<std::chrono::system_clock> getTime() const { return _time; }

    bool operator==(const VersionNumber& other) const { return _value == other._value; }
    std::strong_ordering operator<=>(const VersionNumber& other) const { return _value <=> other._value; }

    /** A text form for diagnostics, e.g. "v42"; "v0" is the null version. */
    explicit operator std::string() const;

   private:
    std::uint64_t _value;
    std::chrono::system_clock::time_point _time;
  };

  /** Prints the text form. */
  std::ostream& operator<<(std::ostream& stream, const VersionNumber& version);

} // namespace ChimeraTK
