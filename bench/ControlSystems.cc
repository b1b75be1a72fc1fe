// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ControlSystems.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sstream>

namespace bench {

  namespace {

    std::vector<ControlSystem>& registered()
    {
      // A function's static is made at its first call, so the registrars in other sources may run
      // before main() in whatever order the program initialises them.
      static std::vector<ControlSystem> controlSystems;
      return controlSystems;
    }

    /** Where the control system comes in TESSAVO_BENCH_CONTROL_SYSTEMS, those built in the order of the build. */
    std::size_t rank(const std::string& name)
    {
      // With "a,b" as the list, a gets 0, b gets 1 and a name that is not listed gets 2, behind
      // them all.
      std::istringstream order(TESSAVO_BENCH_CONTROL_SYSTEMS);
      std::size_t at = 0;
      for(std::string next; std::getline(order, next, ',') && next != name; ++at) {
      }
      return at;
    }

  } // namespace

  ControlSystemRegistrar::ControlSystemRegistrar(ControlSystem controlSystem)
  {
    auto& all = registered();
    // Stops at the first one that ranks strictly later, so the list stays sorted whatever the
    // order of registration, and equal ranks keep the order they came in.
    const auto before = std::find_if(all.begin(), all.end(), [&](const ControlSystem& other) {
      return rank(controlSystem.name) < rank(other.name);
    });
    all.insert(before, std::move(controlSystem));
  }

  const std::vector<ControlSystem>& controlSystems()
  {
    return registered();
  }

  std::vector<const ControlSystem*> controlSystemsNamed(const std::optional<std::string>& name)
  {
    std::vector<const ControlSystem*> systems;
    std::string names;
    for(const auto& controlSystem : controlSystems()) {
      if(!name || controlSystem.name == *name) {
        // Points into the registered vector, so a later registration could leave it dangling.
        systems.push_back(&controlSystem);
      }
      names += " " + controlSystem.name;
    }
    if(systems.empty()) {
      std::cerr << program_invocation_short_name << ": no control system " << name.value_or("")
                << " is built; the benchmarks have:" << names << std::endl;
    }
    return systems;
  }

} // namespace bench
