// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChimeraTK/ApplicationCore/Module.h"

#include <algorithm>

namespace ChimeraTK {

  namespace detail {
    InitialisationHook::InitialisationHook(Module* owner) : _owner(owner)
    {
      // The owner keeps a raw pointer, which the destructor withdraws, so a hook must be destroyed
      // before its owner.
      _owner->_hooks.push_back(this);
    }

    InitialisationHook::~InitialisationHook()
    {
      std::erase(_owner->_hooks, this);
    }
  } // namespace detail

  Module::Module(Module* owner, const std::string& name, const std::string& description, const char* kind)
      : _name(name), _owner(owner), _description(description)
  {
    if(!owner)
      throw logic_error(std::string(kind) + " owner cannot be nullptr");
    // A module named "/" is the root itself; any other name ending in "/" is refused, as are doubled slashes.
    if(name.ends_with('/') && name != "/")
      throw logic_error(name + ": module names cannot end with /");
    if(name.find("//") != std::string::npos)
      throw logic_error(name + " variable names cannot contain consecutive slashes");
    // Registration comes last, so a name refused above leaves no pointer to a half-built module in
    // the owner.
    _owner->_submodules.push_back(this);
  }

  Module::~Module()
  {
    // The constructor above refuses a null owner, so only a module built another way, such as the
    // root, skips this.
    if(_owner)
      std::erase(_owner->_submodules, this);
  }

  ReadAnyGroup Module::readAnyGroup()
  {
    std::vector<detail::AccessorImplBase*> inputs;
    collectPushInputs(inputs);
    if(inputs.empty())
      throw logic_error("ReadAnyGroup of module '" + _name + "' has no push-type input.");
    return ReadAnyGroup(std::move(inputs));
  }

  // Appends without clearing, which lets hasPendingInput() gather the inputs of several modules in
  // one list. Own accessors come before those of submodules, and run() reads the initial values in
  // this order.
  void Module::collectPushInputs(std::vector<detail::AccessorImplBase*>& inputs) const
  {
    for(auto* accessor : _accessors) {
      if(accessor->isPushInput())
        inputs.push_back(accessor);
    }
    for(auto* submodule : _submodules)
      submodule->collectPushInputs(inputs);
  }

  VariableGroup::VariableGroup(VariableGroup* owner, const std::string& name, const std::string& description,
                               const std::unordered_set<std::string>& /*tags*/)
      : Module(owner, name, description, "VariableGroup")
  {
  }

  ModuleGroup::ModuleGroup(ModuleGroup* owner, const std::string& name, const std::string& description,
                           const std::unordered_set<std::string>& /*tags*/)
      : Module(owner, name, description, "ModuleGroup")
  {
  }

  ApplicationModule::ApplicationModule(ModuleGroup* owner, const std::string& name, const std::string& description,
                                       const std::unordered_set<std::string>& /*tags*/)
      : VariableGroup(owner, name, description, "ApplicationModule")
  {
  }

  void ApplicationModule::setCurrentVersionNumber(VersionNumber versionNumber)
  {
    // The version only moves forward: a module at v7 stays there when given v5 and rises when
    // given v9. Reading an older value thus cannot lower the stamp of later writes.
    if(versionNumber > _currentVersion)
      _currentVersion = versionNumber;
  }

} // namespace ChimeraTK
