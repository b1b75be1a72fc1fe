// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// tessavo-server-tango: the rotation server as one Tango device, named by the configuration (module "Tango",
// "deviceName"), with every variable of the application as an attribute, served by ChimeraTK's Tango adapter. Started
// as every Tango device server is, "tessavo-server-tango INSTANCE" with Tango's options; with "-nodb" it names the
// configured device to Tango itself ("-dlist"). Beside the adapter's run(), main() takes the stop signals from Tango's
// signal thread (which would shut the server down even while Tango is being initialised), holds clients' requests and
// stops until the device serves, and keeps the settings exactly instead of Tango's memorized attributes.

#include "AdapterPVManager.h"
#include "AttributeName.h"
#include "ChangeEvents.h"
#include "DeploymentCheck.h"
#include "OutputCopies.h"
#include "Reporting.h"
#include "StopSignals.h"
#include "TessavoServer.h"

#include "llrf/Exception.h"

#include <ChimeraTK/ControlSystemAdapter/ApplicationFactory.h>

#include <tango/dserversignal.h>
#include <tango/tango.h>

#include <omniORB4/omniInterceptors.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace TangoAdapter {

  // The adapter's library installs no header. These are the two functions of its class that this program calls, as
  // the library exports them; run() is what the library's own main() calls, and it calls postInitHook right before
  // Tango serves.
  class TangoAdapter {
   public:
    static TangoAdapter& getInstance();
    void run(int argc, char* argv[], std::optional<std::function<void()>> postInitHook);
  };

} // namespace TangoAdapter

namespace {

  using tessavo::applicationName;
  using tessavo::configurationFile;

  /**
   * Removes the memorized values of these attributes of the device from Tango's database (or file database), where
   * there is one. Tango writes them into the attributes while it creates the device, before prepareServing() switches
   * memorizing off, and so would write a value rounded to 15 digits over the exact restored one. The server writes
   * none itself; an earlier server under this name or a tool may have left them.
   */
  void forgetMemorizedValues(const std::string& deviceName, const std::vector<std::string>& attributes)
  {
    auto* database = Tango::Util::instance()->get_database();
    if(!Tango::Util::_UseDb || database == nullptr) {
      return;
    }
    try {
      Tango::DbData properties(attributes.begin(), attributes.end());
      database->get_device_attribute_property(deviceName, properties);
      bool removed = false;
      for(std::size_t i = 0; i < properties.size();) {
        const std::string attribute = properties[i].name;
        long count = 0;
        properties[i++] >> count;
        for(long k = 0; k < count; ++k, ++i) {
          if(properties[i].name != "__value") {
            continue;
          }
          Tango::DbData memorized{Tango::DbDatum(attribute), Tango::DbDatum("__value")};
          database->delete_device_attribute_property(deviceName, memorized);
          removed = true;
          tessavo::report("removed Tango's memorized value of " + attribute +
                          " from the database: the settings are kept exactly in " + applicationName + ".persist");
        }
      }
      if(removed) {
        // Tango read the device's properties into a cache when it was initialised.
        Tango::Util::instance()->unvalidate_db_cache();
      }
    } catch(const Tango::DevFailed& e) {
      tessavo::report(std::string("cannot remove Tango's memorized values: ") + e.errors[0].desc.in());
    }
  }

  class TangoServer : public tessavo::TessavoServer {
   public:
    explicit TangoServer(tessavo::ServerConfiguration checked)
        : TessavoServer(std::move(checked)), _changeEvents(configuration().tango->deviceName),
          _outputs(this, _changeEvents)
    {
    }
    ~TangoServer() override { shutdown(); }

    /** To be called before Tango deletes the device. */
    void stopChangeEvents() { _changeEvents.stop(); }

    /** Waits until the application has computed its first outputs, once it runs. */
    void waitForFirstOutputs() { _outputs.waitForFirstValues(); }

    /** Has Tango read the outputs of the device from their copies (see OutputCopies::serveReads()). */
    void serveOutputReads(Tango::DeviceImpl& device) { _outputs.serveReads(device); }

    // The adapter calls this before it creates the device: the restored settings are the first values the application
    // receives, and the inputs that hold one are not written again by the adapter (with 0) once the device exists, nor
    // by Tango with a memorized value.
    void initialise() override
    {
      TessavoServer::initialise();
      const auto manager = tessavo::adapterControlSystemPVManager();
      manager->enablePersistentDataStorage();
      _outputs.serve(*manager);
      std::vector<std::string> inputs;
      for(const auto& variable : manager->getAllProcessVariables()) {
        if(variable->isWriteable()) {
          inputs.push_back(tessavo::tangoAttributeName(variable->getName()));
        }
      }
      forgetMemorizedValues(configuration().tango->deviceName, inputs);
    }

   private:
    tessavo::ChangeEvents _changeEvents;
    // Made after every other module, whose outputs it copies.
    tessavo::OutputCopies _outputs;
  };

  /**
   * Whether a thread of this process waits in sigwait() for SIGHUP and none of the stops: Tango's signal thread once it
   * has given the stops up. While a thread waits in sigwait(), the kernel shows the signals it waits for as unblocked
   * in its mask.
   */
  bool tangoWaitsForNoStop()
  {
    auto bit = [](int signal) { return 1ULL << (signal - 1); };
    const sigset_t stopSignals = tessavo::stopSignals();
    unsigned long long stops = 0;
    for(int signal = 1; signal < NSIG; ++signal) {
      if(sigismember(&stopSignals, signal) == 1) {
        stops |= bit(signal);
      }
    }
    for(const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream status(task.path() / "status");
      for(std::string line; std::getline(status, line);) {
        if(line.starts_with("SigBlk:")) {
          const auto blocked = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
          if((blocked & bit(SIGHUP)) == 0 && (blocked & stops) == stops) {
            return true;
          }
        }
      }
    }
    return false;
  }

  /**
   * Creates Tango's signal thread and takes the stops from it, so that it never shuts the server down itself. To be
   * called before Tango is initialised (which would create it), with the stops blocked. Tango's thread is woken by a
   * SIGINT sent to it for each change and does the last after unregister_handler() has returned: this waits until it
   * is done, within a millisecond as a rule, a second at most should the kernel show the masks otherwise.
   */
  void takeStopsFromTango()
  {
    auto* tangoSignals = Tango::DServerSignal::instance();
    tangoSignals->get_sig_thread_pid(); // waits until the thread runs
    // SIGINT last: it is what wakes Tango's thread for each change.
    const sigset_t stops = tessavo::stopSignals();
    for(int signal = NSIG - 1; signal > 0; --signal) {
      if(sigismember(&stops, signal) == 1 && signal != SIGINT) {
        tangoSignals->unregister_handler(signal);
      }
    }
    tangoSignals->unregister_handler(SIGINT);
    for(const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        !tangoWaitsForNoStop() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  std::mutex serverStateMutex;
  std::condition_variable serverStateChanged;
  bool serving = false;

  /**
   * Holds every request that reaches the server until it serves (an omniORB interceptor). Tango takes requests from the
   * end of its initialisation on, before the adapter has started the application and before prepareServing(): a client
   * would read outputs the application has not yet computed (as invalid) and the set points of restored settings as 0.
   */
  CORBA::Boolean holdUntilServing(omni::omniInterceptors::serverReceiveRequest_T::info_T& /*request*/)
  {
    std::unique_lock lock(serverStateMutex);
    serverStateChanged.wait(lock, [] { return serving; });
    return true;
  }

  /** Waits for a stop, then for the server to serve, then stops it as the admin device's "Kill" command does. */
  void stopOnSignal(sigset_t stops)
  {
    int signal = 0;
    while(sigwait(&stops, &signal) != 0) {
    }
    std::unique_lock lock(serverStateMutex);
    serverStateChanged.wait(lock, [] { return serving; });
    dynamic_cast<TangoServer&>(ChimeraTK::ApplicationFactoryBase::getApplicationInstance()).stopChangeEvents();
    // Tango's monitors need the calling thread to be known to omniORB's threads.
    omni_thread::ensure_self tangoThread;
    Tango::Util::instance()->get_dserver_device()->kill();
  }

  /**
   * Tango's command line for the configured device: with "-nodb", "-dlist deviceName" follows it.
   *
   * \throws llrf::runtime_error for a "-dlist" of the caller's own: the device is the one of the configuration
   */
  std::vector<std::string> tangoCommandLine(int argc, char** argv, const std::string& deviceName)
  {
    std::vector<std::string> arguments(argv, argv + argc);
    for(auto argument = arguments.begin(); argument != arguments.end(); ++argument) {
      if(*argument == "-dlist") {
        throw llrf::runtime_error("-dlist: the device is " + configurationFile + "'s (module 'Tango', deviceName: '" +
                                  deviceName + "'); leave -dlist out");
      }
    }
    for(auto argument = arguments.begin(); argument != arguments.end(); ++argument) {
      if(*argument == "-nodb") {
        arguments.insert(argument + 1, {"-dlist", deviceName});
        break;
      }
    }
    return arguments;
  }

  /**
   * Called by the adapter right before Tango serves: the device must be the configured one (a database may register
   * another under the instance), Tango keeps no memorized values of its inputs, and it reads the outputs from the
   * server's copies. Returns whether it serves.
   */
  bool prepareServing(TangoServer& server, const std::string& deviceName)
  {
    auto* tango = Tango::Util::instance();
    Tango::DeviceImpl* device = nullptr;
    try {
      device = tango->get_device_by_name(deviceName);
    } catch(const Tango::DevFailed&) {
      tessavo::report("Tango does not serve the device '" + deviceName + "' of " + configurationFile +
                      " (module 'Tango', deviceName); register it for this instance");
      return false;
    }
    Tango::AutoTangoMonitor sync(device);
    try {
      server.serveOutputReads(*device);
    } catch(const Tango::DevFailed& e) {
      tessavo::report("cannot serve the outputs of '" + deviceName + "': " + e.errors[0].desc.in());
      return false;
    }
    for(auto* attribute : device->get_device_attr()->get_attribute_list()) {
      if(attribute->get_writable() == Tango::WRITE || attribute->get_writable() == Tango::READ_WRITE) {
        device->get_device_attr()->get_w_attr_by_name(attribute->get_name().c_str()).set_memorized(false);
      }
    }
    // The restored settings reached the application past Tango, whose set points (what a read of a write-only
    // attribute returns) still hold 0. The application's inputs are all doubles.
    for(const auto& variable : tessavo::adapterControlSystemPVManager()->getAllProcessVariables()) {
      if(!variable->isWriteable() || variable->getValueType() != typeid(double)) {
        continue;
      }
      const auto value = boost::dynamic_pointer_cast<ChimeraTK::NDRegisterAccessor<double>>(variable)->accessData(0);
      device->get_device_attr()
          ->get_w_attr_by_name(tessavo::tangoAttributeName(variable->getName()).c_str())
          .set_write_value(value);
    }
    return true;
  }

} // namespace

int main(int argc, char** argv)
{
  const sigset_t stops = tessavo::stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A stop sent while the program was loaded is pending: nothing exists yet. Tango's signal thread would take it.
  if(const timespec now{}; sigtimedwait(&stops, nullptr, &now) > 0) {
    return EXIT_SUCCESS;
  }
  // Tango's signal thread waits for the stops, and ends the process on one, until it has given them up. Meanwhile this
  // thread waits for them without a pause: the kernel hands a signal sent to the process to its main thread whenever
  // that waits for it. Another thread takes the stops from Tango and then wakes this one with `taken`, a real-time
  // signal that nothing else sends here.
  const int taken = SIGRTMIN;
  sigset_t stopsOrTaken = stops;
  sigaddset(&stopsOrTaken, taken);
  pthread_sigmask(SIG_BLOCK, &stopsOrTaken, nullptr);
  sigset_t tangoMask;
  std::thread taking([&tangoMask, taken, mainThread = pthread_self()] {
    takeStopsFromTango();
    pthread_sigmask(SIG_BLOCK, nullptr, &tangoMask);
    pthread_kill(mainThread, taken);
  });
  int received = 0;
  while((received = sigwaitinfo(&stopsOrTaken, nullptr)) < 0) {
  }
  taking.join();
  if(received != taken) {
    return EXIT_SUCCESS;
  }
  // Tango blocks nearly every signal in the thread that creates its signal thread, so that the threads created later
  // leave them to its signal thread.
  pthread_sigmask(SIG_SETMASK, &tangoMask, nullptr);
  // Started with Tango's signal mask, which blocks the stops.
  std::thread(stopOnSignal, stops).detach();

  auto configuration = tessavo::checkDeployment([] {
    auto checked = tessavo::checkServerDeployment();
    if(!checked.tango) {
      throw llrf::runtime_error(configurationFile +
                                ": module 'Tango' is missing: its entry deviceName names the device");
    }
    return checked;
  });
  const std::string deviceName = configuration.tango->deviceName;
  auto arguments = tessavo::checkDeployment([&] { return tangoCommandLine(argc, argv, deviceName); });
  // The adapter's run() has it make the application.
  ChimeraTK::ApplicationFactory<TangoServer> factory(std::move(configuration));

  std::vector<char*> tangoArgv;
  for(auto& argument : arguments) {
    tangoArgv.push_back(argument.data());
  }
  tangoArgv.push_back(nullptr);

  // Tango is initialised here (its ORB, and the connection to a database), before the adapter's run() asks for it and
  // gets the same: between the two the requests can be held, which omniORB allows only once the ORB exists.
  try {
    auto initArgv = tangoArgv; // the ORB takes its options out of the array
    Tango::Util::init(static_cast<int>(arguments.size()), initArgv.data());
  } catch(const CORBA::Exception& e) {
    Tango::Except::print_exception(e);
    return EXIT_FAILURE;
  }
  omniORB::getInterceptors()->serverReceiveRequest.add(holdUntilServing);

  bool served = false;
  try {
    TangoAdapter::TangoAdapter::getInstance().run(static_cast<int>(arguments.size()), tangoArgv.data(), [&] {
      auto& server = dynamic_cast<TangoServer&>(ChimeraTK::ApplicationFactoryBase::getApplicationInstance());
      server.waitForFirstOutputs();
      served = prepareServing(server, deviceName);
      std::lock_guard lock(serverStateMutex);
      serving = true;
      serverStateChanged.notify_all();
      if(!served) {
        kill(getpid(), SIGTERM);
      }
    });
  } catch(const std::exception& e) {
    tessavo::report(e.what());
    return EXIT_FAILURE;
  }
  if(!served) {
    return EXIT_FAILURE;
  }
  ChimeraTK::ApplicationFactoryBase::getApplicationInstance().shutdown();
  return EXIT_SUCCESS;
}
