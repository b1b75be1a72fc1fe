// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// Small modules shared by the framework contract tests. Written only against the framework's documented interface,
// so that the tests pass against the stand-in and against a real ApplicationCore alike.
#include <ChimeraTK/ApplicationCore/ApplicationCore.h>

#include <string>

namespace testing {

  namespace ctk = ChimeraTK;

  /** Copies its push input to its output at start and after every update. */
  struct Copier : ctk::ApplicationModule {
    Copier(ctk::ModuleGroup* owner, const std::string& name, const std::string& description,
           const std::string& inputName, const std::string& outputName, const std::string& outputDescription = "")
        : ApplicationModule(owner, name, description), in(this, inputName, "", ""),
          out(this, outputName, "mV", outputDescription)
    {
    }

    ctk::ScalarPushInput<int> in;
    ctk::ScalarOutput<int> out;

    void mainLoop() override
    {
      auto group = readAnyGroup();
      while(true) {
        out = static_cast<int>(in);
        out.write();
        group.readAny();
      }
    }
  };

} // namespace testing
