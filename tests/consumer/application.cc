// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include <llrf/RotationParameter.h>

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <iostream>
#include <vector>

// An application with a rotation module, run through the framework's test facility: the framework's libraries are
// needed at run time, found through the library's own run path where the program does not name them.

namespace {

  struct ConsumerApp : ChimeraTK::Application {
    ConsumerApp() : Application("consumer") {}
    ~ConsumerApp() override { shutdown(); }
    llrf::RotationParameter rp{this, "rp", "", 4, 90., 1., false};
  };

} // namespace

int main()
{
  ConsumerApp app;
  // The module's type information is exported, so the application can cast to it.
  ChimeraTK::ApplicationModule& module = app.rp;
  if(dynamic_cast<llrf::RotationParameter*>(&module) == nullptr) {
    std::cerr << "cannot cast to llrf::RotationParameter" << std::endl;
    return 1;
  }
  ChimeraTK::TestFacility test{app};
  test.setScalarDefault<double>("/rp/scale", 2.);
  test.runApplication();
  const std::vector<float> cosine = test.readArray<float>("/rp/cosineTable");
  if(cosine.size() != 4 || cosine[0] != 2.f || cosine[2] != -2.f) {
    std::cerr << "unexpected cosine table" << std::endl;
    return 1;
  }
  std::cout << "the rotation module published its tables" << std::endl;
  return 0;
}
