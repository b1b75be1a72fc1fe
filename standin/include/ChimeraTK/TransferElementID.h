// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>

namespace ChimeraTK {

  namespace detail {
    class AccessorImplBase;
  } // namespace detail

  /**
   * Identifies one accessor implementation. A default-constructed ID is invalid; every implementation gets a fresh,
   * valid one. IDs are ordered only through std::less (creation order) and hashed through std::hash.
   */
  class TransferElementID {
   public:
    TransferElementID() = default;
    TransferElementID(const TransferElementID&) = default;
    TransferElementID& operator=(const TransferElementID&) = default;

    /** True only when both IDs are valid and identical: two invalid IDs are not equal. */
    bool operator==(const TransferElementID& other) const { return isValid() && _id == other._id; }
    bool operator!=(const TransferElementID& other) const { return !(*this == other); }

    /** False for the default-constructed ID. */
    [[nodiscard]] bool isValid() const { return _id != 0; }

   private:
    friend class detail::AccessorImplBase;
    friend struct std::hash<TransferElementID>;
    friend struct std::less<TransferElementID>;
    friend std::ostream& operator<<(std::ostream& stream, const TransferElementID& id);

    /** A valid ID, greater than every ID made before. */
    static TransferElementID makeUnique();

    std::uint64_t _id{0};
  };

  /** Prints the ID, for diagnostics only. */
  std::ostream& operator<<(std::ostream& stream, const TransferElementID& id);

} // namespace ChimeraTK

template <>
struct std::hash<ChimeraTK::TransferElementID> {
  std::size_t operator()(const ChimeraTK::TransferElementID& id) const noexcept
  {
    return std::hash<uint64_t>{}(id._id);
  }
};

template <>
struct std::less<ChimeraTK::TransferElementID> {
  bool operator()(const ChimeraTK::TransferElementID& a, const ChimeraTK::TransferElementID& b) const
  {
    return a._id < b._id;
  }
};
