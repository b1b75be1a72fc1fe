// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChimeraTK/TransferElementID.h"

#include <atomic>

namespace ChimeraTK {

  // Hands out process-wide unique ids from one atomic counter, incremented before use, so the
  // first is 1 and concurrent callers get different values.
  TransferElementID TransferElementID::makeUnique()
  {
    static std::atomic<std::uint64_t> last{0};
    TransferElementID id;
    id._id = ++last;
    return id;
  }

  std::ostream& operator<<(std::ostream& stream, const TransferElementID& id)
  {
    return stream << "TransferElementID(" << id._id << ")";
  }

} // namespace ChimeraTK
