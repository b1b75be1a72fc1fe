// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "../ReadAnyGroup.h"
#include "../VersionNumber.h"
#include "../detail/Variable.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace ChimeraTK {

  class Module;

  namespace detail {
    /** Runs during the application's initialisation, before the networks are checked (a FanIn creates its inputs). */
    class InitialisationHook {
     public:
      explicit InitialisationHook(Module* owner);
      InitialisationHook(const InitialisationHook&) = delete;
      InitialisationHook& operator=(const InitialisationHook&) = delete;
      virtual ~InitialisationHook();
      virtual void initialise() = 0;

     protected:
      Module* const _owner;
    };
  } // namespace detail

  /**
   * A node of the module tree. Its name adds a level to the paths of everything inside it ("." adds none, ".." goes
   * one up, a leading "/" starts from the root); its description prefixes theirs.
   */
  class Module {
   public:
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    virtual ~Module();

    /** Called once, after all variables are connected and before any module thread starts. */
    virtual void prepare() {}

    /** A group over every push-type input of this module and its variable groups; logic_error if there is none. */
    ReadAnyGroup readAnyGroup();

    [[nodiscard]] const std::string& getName() const { return _name; }

   protected:
    /** A placeholder, or the root of the tree. */
    Module() = default;
    /** Registers with owner; kind names the class in the message if owner is null. */
    Module(Module* owner, const std::string& name, const std::string& description, const char* kind);

    std::string _name;

   private:
    friend class Application;
    friend class detail::AccessorImplBase;
    friend class detail::InitialisationHook;

    /** Push-type inputs of this module and its variable groups, in registration order. */
    void collectPushInputs(std::vector<detail::AccessorImplBase*>& inputs) const;

    Module* _owner{nullptr};
    std::string _description;
    std::vector<Module*> _submodules;
    std::vector<detail::AccessorImplBase*> _accessors;
    std::vector<detail::InitialisationHook*> _hooks;
  };

  /** Groups variables inside an application module; adds one path level. */
  class VariableGroup : public Module {
   public:
    /** Throws logic_error if owner is null, the name ends in "/" (other than "/" itself) or contains "//". */
    VariableGroup(VariableGroup* owner, const std::string& name, const std::string& description,
                  const std::unordered_set<std::string>& tags = {});
    VariableGroup() = default;

   protected:
    VariableGroup(Module* owner, const std::string& name, const std::string& description, const char* kind)
        : Module(owner, name, description, kind)
    {
    }
  };

  /** Owner of application modules (and of further groups); adds one path level. */
  class ModuleGroup : public Module {
   public:
    /** Throws logic_error if owner is null, the name ends in "/" (other than "/" itself) or contains "//". */
    ModuleGroup(ModuleGroup* owner, const std::string& name, const std::string& description,
                const std::unordered_set<std::string>& tags = {});
    ModuleGroup() = default;
  };

  /** A module with a thread of its own, in which mainLoop() runs after the first value of every input was read. */
  class ApplicationModule : public VariableGroup {
   public:
    /** Throws logic_error if owner is null, the name ends in "/" (other than "/" itself) or contains "//". */
    ApplicationModule(ModuleGroup* owner, const std::string& name, const std::string& description,
                      const std::unordered_set<std::string>& tags = {});
    ApplicationModule() = default;
    ~ApplicationModule() override = default;

    /** The module's work; left only by an exception (boost::thread_interrupted at shutdown). */
    virtual void mainLoop() = 0;

    /** The version stamped on the module's writes: the highest version read so far, at least the start version. */
    [[nodiscard]] virtual VersionNumber getCurrentVersionNumber() const { return _currentVersion; }
    /** Raises the current version; a lower number is ignored. */
    virtual void setCurrentVersionNumber(VersionNumber versionNumber);

   private:
    friend class Application;

    VersionNumber _currentVersion{nullptr};
    detail::WaitState _waiter;
  };

} // namespace ChimeraTK
