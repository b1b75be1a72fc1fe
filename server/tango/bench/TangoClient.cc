// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "TangoClient.h"

#include "AttributeName.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace bench {

  namespace tangoClient {

    // Only the first entry of the error stack is shown, as "reason: description"; an empty stack
    // gives the bare "DevFailed".
    std::string describe(const Tango::DevFailed& failure)
    {
      return failure.errors.length() > 0
                 ? std::string(failure.errors[0].reason.in()) + ": " + failure.errors[0].desc.in()
                 : "DevFailed";
    }

    // The two failures differ in type: the extraction throws Tango::DevFailed, which callers can
    // pass to isTorn(), while a wrong element count throws std::runtime_error, which passes their
    // DevFailed handlers.
    std::vector<float> tableOf(Tango::DeviceAttribute& value, const std::string& table, unsigned int length)
    {
      std::vector<float> elements;
      value >> elements;
      if(elements.size() != length) {
        throw std::runtime_error("a read of " + table + " gave " + std::to_string(elements.size()) + " elements");
      }
      return elements;
    }

    std::vector<float> readTable(Tango::DeviceProxy& proxy, const std::string& table, unsigned int length)
    {
      Tango::DeviceAttribute value = proxy.read_attribute(table.c_str());
      return tableOf(value, table, length);
    }

    // Searches the whole stack, as the matching reason need not be in the first entry, the one
    // that describe() shows.
    bool isTorn(const Tango::DevFailed& failure)
    {
      for(CORBA::ULong i = 0; i < failure.errors.length(); ++i) {
        if(failure.errors[i].reason.in() == tornSize) {
          return true;
        }
      }
      return false;
    }

  } // namespace tangoClient

  namespace {

    using tangoClient::translated;

    /** One DeviceProxy without a database; the variables are the device's attributes, named as the server names them.
     */
    class TangoSession : public ClientSession {
     public:
      explicit TangoSession(const TangoDeployment& deployment) : _length(deployment.options().tableLength)
      {
        // Built here rather than in the initializer list so that a failure to connect goes through
        // translated().
        translated([&] { _proxy.emplace(deployment.url().c_str()); });
      }

      void write(const std::string& path, double value) override
      {
        translated([&] {
          Tango::DeviceAttribute attribute(tessavo::tangoAttributeName(path).c_str(), value);
          _proxy->write_attribute(attribute);
        });
      }

      // Element i of the result belongs to paths[i], whether or not its read succeeded.
      std::vector<float> readFirsts(const std::vector<std::string>& paths) override
      {
        std::vector<std::string> names;
        for(const auto& path : paths) {
          names.push_back(tessavo::tangoAttributeName(path));
        }
        // The caller owns the vector that read_attributes() returns. An attribute that failed on
        // its own throws only when its value is extracted, hence the try inside the loop.
        const std::unique_ptr<std::vector<Tango::DeviceAttribute>> values(
            translated([&] { return _proxy->read_attributes(names); }));
        std::vector<float> firsts;
        for(std::size_t i = 0; i < names.size(); ++i) {
          try {
            // tableOf() has checked the size, so the index is valid as long as the table length is
            // at least 1.
            firsts.push_back(tangoClient::tableOf((*values)[i], names[i], _length)[0]);
          } catch(const Tango::DevFailed& failure) {
            if(!tangoClient::isTorn(failure)) {
              throw std::runtime_error("a read of " + names[i] + ": " + tangoClient::describe(failure));
            }
            ++_failedReads;
            // Holds the place of the torn table: if the second of three is torn, the result is {a,
            // NaN, c} and the count rises by one.
            firsts.push_back(std::numeric_limits<float>::quiet_NaN());
          }
        }
        return firsts;
      }

      [[nodiscard]] unsigned int failedReads() const override { return _failedReads; }

     private:
      // cppTango's client needs the calling thread to be known to omniORB's threads, as long as it uses the proxy.
      omni_thread::ensure_self _tangoThread;
      unsigned int _length;
      // Declared after _tangoThread and so destroyed before it, which keeps the thread registered
      // while the proxy goes.
      std::optional<Tango::DeviceProxy> _proxy;
      unsigned int _failedReads{};
    };

  } // namespace

  std::unique_ptr<ClientSession> tangoClient::openSession(const ServerDeployment& deployment)
  {
    return std::make_unique<TangoSession>(TangoDeployment::of(deployment));
  }

  // Ends cppTango's client state for the whole process, so sessions must be destroyed first.
  void tangoClient::closeClients()
  {
    Tango::ApiUtil::cleanup();
  }

} // namespace bench
