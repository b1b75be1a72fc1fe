// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "WriteBacks.h"

#include <ChimeraTK/NDRegisterAccessorDecorator.h>
#include <ChimeraTK/TransferElementAbstractor.h>

#include <dlfcn.h>

#include <cstdlib>
#include <iostream>

namespace {

  tessavo::WriteBack received;

  /**
   * Reads through to the control system's variable and then tells `received`: the variable keeps its value as the
   * adapter's attributes, which read it directly, expect.
   */
  class ReportingReads : public ChimeraTK::NDRegisterAccessorDecorator<double> {
   public:
    using NDRegisterAccessorDecorator::NDRegisterAccessorDecorator;

    void doPostRead(ChimeraTK::TransferType type, bool hasNewData) override
    {
      _target->setActiveException(this->_activeException);
      _target->postRead(type, hasNewData);
      this->_dataValidity = _target->dataValidity();
      this->_versionNumber = _target->getVersionNumber();
      if(hasNewData && received) {
        received(_target->getName(), _target->accessData(0));
      }
    }
  };

} // namespace

namespace TangoAdapter {

  /** The adapter's thread that reads the values the application sends to the control system, for its attributes. */
  class TangoUpdater {
   public:
    void addVariable(ChimeraTK::TransferElementAbstractor variable, const std::string& attributeId);
  };

  // Defined in the executable, this takes the place of the adapter's function, which the adapter calls for each
  // variable of each attribute as it creates the device, and calls the adapter's with the variable, or for a scalar
  // double that is read and written with the variable read through ReportingReads.
  void TangoUpdater::addVariable(ChimeraTK::TransferElementAbstractor variable, const std::string& attributeId)
  {
    // A member function called as a function whose first argument is the object, as the Itanium C++ ABI has it.
    using Add = void (*)(TangoUpdater*, ChimeraTK::TransferElementAbstractor, const std::string&);
    static const auto adapters = reinterpret_cast<Add>(dlsym(
        RTLD_NEXT,
        "_ZN12TangoAdapter12TangoUpdater11addVariableEN9ChimeraTK25TransferElementAbstractorERKNSt7__cxx1112basic_"
        "stringIcSt11char_traitsIcESaIcEEE"));
    if(adapters == nullptr) {
      std::cerr << "tessavo-server-tango: the Tango adapter's TangoUpdater::addVariable() is not loaded" << std::endl;
      std::abort();
    }
    if(variable.isReadable() && variable.isWriteable() && variable.getValueType() == typeid(double)) {
      const auto scalar =
          boost::dynamic_pointer_cast<ChimeraTK::NDRegisterAccessor<double>>(variable.getHighLevelImplElement());
      if(scalar && scalar->getNumberOfSamples() == 1 && scalar->getNumberOfChannels() == 1) {
        variable = ChimeraTK::TransferElementAbstractor(boost::make_shared<ReportingReads>(scalar));
      }
    }
    adapters(this, std::move(variable), attributeId);
  }

} // namespace TangoAdapter

namespace tessavo {

  void followWriteBacks(WriteBack function)
  {
    received = std::move(function);
  }

} // namespace tessavo
