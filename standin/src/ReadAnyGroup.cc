// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChimeraTK/ReadAnyGroup.h"

namespace ChimeraTK {

  TransferElementID ReadAnyGroup::readAny()
  {
    if(_elements.empty())
      throw logic_error("ReadAnyGroup::readAny() called on an empty group.");
    return detail::readAny(_elements).id;
  }

} // namespace ChimeraTK
