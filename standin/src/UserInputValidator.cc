// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChimeraTK/ApplicationCore/UserInputValidator.h"

#include <iostream>

namespace ChimeraTK {

  // Checks guarded inputs and rolls back those that fail, with true meaning "rejected". The first
  // call of validate() needs an id that is not valid, which checks every input; after that, a
  // valid id checks just the input it belongs to. An id that is not guarded gives false.
  void UserInputValidator::setErrorFunction(const std::function<void(const std::string&)>& errorFunction)
  {
    _errorFunction = errorFunction;
  }

  void UserInputValidator::checkPushInput(const detail::AccessorImplBase& impl)
  {
    if(!impl.isPushInput())
      throw logic_error("UserInputValidator can only be used with push-type inputs.");
  }

  bool UserInputValidator::validate(const TransferElementID& change)
  {
    if(!change.isValid())
      return validateAll();
    if(!_initialValuesValidated)
      throw logic_error("Initial values were not validated");
    auto it = _guarded.find(change);
    return it != _guarded.end() && validate(*it->second);
  }

  bool UserInputValidator::validateAll()
  {
    if(_guarded.empty())
      throw logic_error("UserInputValidator was finalised without any call to add()");
    // Set even if an initial value is then rejected, because the rejection restores the input.
    _initialValuesValidated = true;
    bool rejected = false;
    // The non-short-circuiting |= keeps checking the remaining inputs after a rejection.
    for(auto& [id, input] : _guarded)
      rejected |= validate(*input);
    return rejected;
  }

  bool UserInputValidator::validate(GuardedBase& input)
  {
    // The first failing check ends the loop, so a rejected input gives one message and is restored
    // once.
    for(auto check : input.checks) {
      if(_checks[check].isValid())
        continue;
      // The order is part of the contract: report, restore, let a FanIn publish, then write back.
      if(_errorFunction) {
        _errorFunction(_checks[check].message);
      } else {
        std::cerr << "UserInputValidator: " << _checks[check].message << std::endl;
      }
      input.restore();
      if(input.impl.observer)
        input.impl.observer->afterVerdict(input.impl.id, true);
      if(input.impl.writeable)
        input.impl.writeFromApplication();
      return true;
    }
    input.accept();
    if(input.impl.observer)
      input.impl.observer->afterVerdict(input.impl.id, false);
    return false;
  }

} // namespace ChimeraTK
