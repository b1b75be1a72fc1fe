// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ApplicationCore.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace ChimeraTK {

  /**
   * Drives an application in tests and plays the control system. Paths are canonical absolute paths ("/rp/scale");
   * the type must be exactly the variable's value type, otherwise the variable counts as missing. Every call for one
   * path shares one control-system end: its buffer and its receive queue.
   */
  class TestFacility {
   public:
    /** Initialises the application: FanIn inputs, network checks (logic_error), control-system variables. */
    explicit TestFacility(Application& app, bool enableTestableMode = true);

    /**
     * Sends the initial value (default or T{}) of every variable the control system feeds, runs prepare() of every
     * module and starts the module threads. In testable mode it returns when every module has its initial values and
     * all are blocked, after reading each readable end once; logic_error if a module can never get its initial values.
     */
    void runApplication() const;

    /**
     * Lets the application process everything written to it; returns when all modules are blocked again. Throws
     * logic_error when no value waits in any module's input.
     */
    void stepApplication(bool waitForDeviceInitialisation = true) const;

    /**
     * The control-system end of a scalar. logic_error "ChimeraTK::ControlSystemAdapter: Error in PVManager. Unknown
     * process variable '<path>'", or for another value type "PVManager::getProcessArray() called for variable
     * '<path>' with type <T> which is not the original type <type> of this process variable."
     */
    template <typename T>
    ScalarRegisterAccessor<T> getScalar(const std::string& name) const
    {
      return ScalarRegisterAccessor<T>(find<T>(name));
    }

    /** The control-system end of an array; logic_error as getScalar(). */
    template <typename T>
    OneDRegisterAccessor<T> getArray(const std::string& name) const
    {
      return OneDRegisterAccessor<T>(find<T>(name));
    }

    /** Sets and writes a control-system-fed scalar. */
    template <typename TYPE>
    void writeScalar(const std::string& name, TYPE value)
    {
      getScalar<TYPE>(name).setAndWrite(std::move(value));
    }

    /** The newest value of a scalar (readLatest()). */
    template <typename TYPE>
    TYPE readScalar(const std::string& name)
    {
      auto accessor = getScalar<TYPE>(name);
      accessor.readLatest();
      return static_cast<TYPE&>(accessor);
    }

    /** The newest value of an array (readLatest()). */
    template <typename TYPE>
    std::vector<TYPE> readArray(const std::string& name)
    {
      auto accessor = getArray<TYPE>(name);
      accessor.readLatest();
      return static_cast<const std::vector<TYPE>&>(accessor);
    }

    /**
     * The initial value runApplication() sends; logic_error after runApplication(), "Process variable '<path>' does
     * not exist." for a missing variable, and as getScalar() for another value type.
     */
    template <typename T>
    void setScalarDefault(const std::string& name, const T& value)
    {
      if(_app._started)
        throw logic_error("TestFacility::setScalarDefault() called after runApplication().");
      if(!_app.controlSystemEnd(name))
        throw logic_error("Process variable '" + name + "' does not exist.");
      getScalar<T>(name) = value;
    }

   private:
    template <typename T>
    std::shared_ptr<detail::AccessorImpl<T>> find(const std::string& name) const
    {
      auto end = _app.controlSystemEnd(name);
      if(!end) {
        throw logic_error("ChimeraTK::ControlSystemAdapter: Error in PVManager. Unknown process variable '" + name +
                          "'");
      }
      if(end->valueType != typeid(T)) {
        throw logic_error("PVManager::getProcessArray() called for variable '" + name + "' with type " +
                          typeid(T).name() + " which is not the original type " + end->valueType.name() +
                          " of this process variable.");
      }
      return std::static_pointer_cast<detail::AccessorImpl<T>>(end);
    }

    Application& _app;
  };

} // namespace ChimeraTK
