// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// tessavo-server-tango: the rotation server as one Tango device, named by the configuration (module "Tango",
// "deviceName"), with every variable of the application as an attribute, served by ChimeraTK's Tango adapter. Started
// as every Tango device server is, "tessavo-server-tango INSTANCE" with Tango's options; with "-nodb" it names the
// configured device to Tango itself ("-dlist"). Beside the adapter's run(), main() takes the stop signals from Tango's
// signal thread (which would shut the server down even while Tango is being initialised), holds clients' requests
// until the device serves, ends a start that fails or is stopped with nothing left behind, and keeps the settings
// exactly instead of Tango's memorized attributes.

#include "AdapterPVManager.h"
#include "ArchivePeriods.h"
#include "AttributeName.h"
#include "AttributeProperties.h"
#include "DeviceEvents.h"
#include "InputSetPoints.h"
#include "OperatorMetadata.h"
#include "OutputCopies.h"
#include "Reporting.h"
#include "ServerStart.h"
#include "StopSignals.h"
#include "TangoConfiguration.h"
#include "TessavoServer.h"
#include "WriteBacks.h"

#include "llrf/Exception.h"

#include <ChimeraTK/ControlSystemAdapter/ApplicationFactory.h>

#include <libxml/xmlerror.h>
#include <tango/dserversignal.h>
#include <tango/tango.h>

#include <omniORB4/omniInterceptors.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace TangoAdapter {

  // The adapter's library installs no header. These are the functions of its class that this program calls, as the
  // library exports them; run() is what the library's own main() calls, and it calls postInitHook right before Tango
  // serves; shutdown() stops the adapter's thread, which run() starts with the application.
  class TangoAdapter {
   public:
    static TangoAdapter& getInstance();
    void run(int argc, char* argv[], std::optional<std::function<void()>> postInitHook);
    void shutdown();
  };

} // namespace TangoAdapter

namespace {

  using tessavo::applicationName;
  using tessavo::configurationFile;
  using Clock = std::chrono::steady_clock;

  /** Thrown where the start gives way to a stop that came during it. */
  struct StartStopped {};

  /**
   * A std::bad_alloc of the start, passed through the adapter's run(), which would report it as its own and return:
   * the start then ends with this program's message.
   */
  struct OutOfMemory : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  template <typename Step>
  void reportingMemory(Step&& step)
  {
    try {
      step();
    } catch(const std::bad_alloc&) {
      throw OutOfMemory("out of memory");
    }
  }

  /** The start's reports, from the check of the deployment on. */
  tessavo::ServerStart* progress = nullptr;

  /** Where the start is and what happens to stops: between main() and the thread that takes the stops. */
  class Start {
   public:
    /** Says that the start goes on with `phase`, unless a stop came: then it throws StartStopped. */
    void next(const char* phase)
    {
      std::lock_guard lock(_mutex);
      if(_stopRequested) {
        throw StartStopped{};
      }
      _phase = phase;
      if(progress != nullptr) {
        progress->phase(phase);
      }
    }

    [[nodiscard]] std::string phase() const
    {
      std::lock_guard lock(_mutex);
      return _serving ? std::string() : _phase;
    }

    /** The device serves: the requests held so far go on, and a stop is taken from now on. */
    void serve()
    {
      std::lock_guard lock(_mutex);
      _serving = true;
      _changed.notify_all();
    }

    /** A stop came: ends the start at its next phase, or waits until the device serves. */
    void stopRequested()
    {
      std::unique_lock lock(_mutex);
      _stopRequested = true;
      _changed.wait(lock, [this] { return _serving; });
    }

    void waitUntilServing()
    {
      std::unique_lock lock(_mutex);
      _changed.wait(lock, [this] { return _serving; });
    }

   private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    const char* _phase{"reading the configuration"};
    bool _serving{false};
    bool _stopRequested{false};
  };

  Start start;

  /** The class that the adapter gives its device: the program's name, as the adapter derives it. */
  std::string adapterClassName()
  {
    std::string name = Tango::Util::instance()->get_ds_exec_name();
    name = std::regex_replace(name, std::regex("^ds_?"), "");
    return std::regex_replace(name, std::regex("_?ds$"), "");
  }

  std::string lowerCase(std::string text)
  {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

  /**
   * Checks what a database registers for this instance before Tango creates its devices: the configured device,
   * under the adapter's class, and no other. Tango would serve another device of the class in its place, or none and
   * leave clients waiting.
   *
   * \throws llrf::runtime_error saying what the database registers and what it should
   */
  void checkRegistration(const std::string& deviceName)
  {
    auto* tango = Tango::Util::instance();
    auto* database = tango->get_database();
    if(!Tango::Util::_UseDb || Tango::Util::_FileDb || database == nullptr) {
      return;
    }
    std::string server = tango->get_ds_name();
    const std::string className = adapterClassName();
    const std::string configured = configurationFile + " (module 'Tango', deviceName)";
    Tango::DbDatum registered = database->get_device_class_list(server);
    std::vector<std::string> pairs;
    registered >> pairs;
    std::optional<std::string> registeredClass;
    std::vector<std::string> others;
    for(std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if(lowerCase(pairs[i]) == lowerCase(deviceName)) {
        registeredClass = pairs[i + 1];
      } else if(pairs[i + 1] != "DServer") {
        others.push_back("'" + pairs[i] + "' (class '" + pairs[i + 1] + "')");
      }
    }
    const std::string database_ = "the Tango database";
    if(!registeredClass) {
      std::string where;
      try {
        std::string name = deviceName;
        const auto info = database->get_device_info(name);
        where = "; it registers the device for the server '" + info.ds_full_name + "' (class '" + info.class_name +
                "') instead";
      } catch(const Tango::DevFailed&) {
        where = "";
      }
      std::string alone = others.empty() ? std::string() : "; for this instance it registers ";
      for(std::size_t i = 0; i < others.size(); ++i) {
        alone += (i == 0 ? "" : ", ") + others[i];
      }
      throw llrf::runtime_error(database_ + " does not register the device '" + deviceName + "' of " + configured +
                                " for the server '" + server + "'" + where + alone + ": register it for '" + server +
                                "' under the class '" + className + "'");
    }
    if(*registeredClass != className) {
      throw llrf::runtime_error(database_ + " registers the device '" + deviceName + "' of " + configured + " for '" +
                                server + "' under the class '" + *registeredClass + "': the server's class is '" +
                                className + "' (the program's name); register it so");
    }
    if(!others.empty()) {
      std::string list;
      for(std::size_t i = 0; i < others.size(); ++i) {
        list += (i == 0 ? "" : ", ") + others[i];
      }
      throw llrf::runtime_error(database_ + " registers further devices for '" + server + "': " + list +
                                "; the server serves the device '" + deviceName + "' of " + configured +
                                " alone: remove the others from the instance");
    }
  }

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

  /**
   * Holds every request that reaches the server until it serves (an omniORB interceptor). Tango takes requests from the
   * end of its initialisation on, before the adapter has started the application and before prepareServing(): a client
   * would read outputs the application has not yet computed (as invalid) and the set points of restored settings as 0.
   */
  CORBA::Boolean holdUntilServing(omni::omniInterceptors::serverReceiveRequest_T::info_T& /*request*/)
  {
    start.waitUntilServing();
    return true;
  }

  /**
   * Drops libxml2's report that the adapter's mapping file is not there: the adapter then serves every variable, as
   * this server does, and says so itself at Tango's INFO level. Reports every other message of libxml2.
   */
  void libxmlError(void* /*context*/, xmlError* error)
  {
    const std::string mapping = Tango::Util::instance()->get_ds_exec_name() + "-AttributeMapper.xml";
    if(error->code == XML_IO_LOAD_ERROR && error->str1 != nullptr && mapping == error->str1) {
      return;
    }
    std::string message = error->message != nullptr ? error->message : "";
    while(!message.empty() && message.back() == '\n') {
      message.pop_back();
    }
    tessavo::report("libxml2: " + message);
  }

  class TangoServer;
  /** The application, once made and until destroyed. */
  TangoServer* current = nullptr;

  class TangoServer : public tessavo::TessavoServer {
   public:
    TangoServer(tessavo::ServerConfiguration checked, const tessavo::SettingsFile& settingsFile,
                std::vector<std::string> tangoArguments)
        : TessavoServer(std::move(checked), settingsFile), _tangoArguments(std::move(tangoArguments)),
          _outputs(this, _events, _periods, tessavo::operatorMetadata(configuration()),
                   configuration().device ? std::optional(configuration().device->alias) : std::nullopt)
    {
      current = this;
    }
    ~TangoServer() override
    {
      // Its thread pushes the copies' values.
      _periods.stop();
      shutdown();
      current = nullptr;
    }

    /** To be called before Tango deletes the device. */
    void stopEvents()
    {
      _events.stop();
      _periods.stop();
    }

    /** Whether the application runs, with its threads and the adapter's. */
    [[nodiscard]] bool running() const { return _running; }

    // The adapter calls this before it initialises Tango and creates the device. Here the application also runs and
    // computes its first outputs, which the adapter would start only once the device exists: clients, who find the
    // device from then on, wait only for what is left of the start (requests are held until the device serves). The
    // restored settings are the first values the application receives, and the inputs that hold one are not written
    // again by the adapter (with 0) once the device exists, nor by Tango with a memorized value. Tango is initialised
    // here before the adapter asks for it and gets the same: between the two the requests can be held, which omniORB
    // allows only once the ORB exists, and the database can be checked before the application writes to the board.
    void initialise() override
    {
      start.next("initialising the application");
      TessavoServer::initialise();
      const auto manager = tessavo::adapterControlSystemPVManager();
      manager->enablePersistentDataStorage();
      _outputs.serve(*manager);
      tessavo::followWriteBacks([this](const std::string& path, double value) { _inputs.writtenBack(path, value); });
      start.next("initialising Tango");
      initialiseTango();
      const std::string deviceName = tessavo::tangoConfiguration(configuration()).deviceName;
      checkRegistration(deviceName);
      std::vector<std::string> inputs;
      for(const auto& variable : manager->getAllProcessVariables()) {
        if(variable->isWriteable()) {
          inputs.push_back(tessavo::tangoAttributeName(variable->getName()));
        }
      }
      forgetMemorizedValues(deviceName, inputs);
      // An input that no setting restored gets 0, as the adapter would give it once the device exists.
      for(const auto& variable : manager->getAllProcessVariables()) {
        if(variable->isWriteable() && variable->getVersionNumber() == ChimeraTK::VersionNumber(nullptr)) {
          variable->write();
        }
      }
      _inputs.follow(*manager);
      start.next("connecting and starting the application");
      reportingMemory([this] { TessavoServer::run(); });
      _running = true;
      start.next("computing the first tables");
      progress->waitForFirstValues([this] { return _outputs.firstValues(); }, [] { return true; });
      start.next("creating the Tango device");
    }

    // The adapter runs the application once the device exists; it runs already.
    void run() override {}

    /**
     * Prepares the device to serve, with its monitor taken: Tango reads the outputs from their copies, the inputs'
     * set points follow their values, the attributes carry the operator metadata, Tango keeps no memorized values of
     * the inputs, and the change and archive events start.
     */
    void prepareServing(Tango::DeviceImpl& device)
    {
      const auto manager = tessavo::adapterControlSystemPVManager();
      _outputs.serveReads(device);
      _inputs.serve(device);
      std::vector<std::string> attributes;
      for(const auto& variable : manager->getAllProcessVariables()) {
        attributes.push_back(tessavo::tangoAttributeName(variable->getName()));
      }
      tessavo::setAttributeProperties(device, *manager, tessavo::operatorMetadata(configuration()),
                                      tessavo::databaseProperties(device.get_name(), attributes));
      for(auto* attribute : device.get_device_attr()->get_attribute_list()) {
        if(attribute->get_writable() == Tango::WRITE || attribute->get_writable() == Tango::READ_WRITE) {
          static_cast<Tango::WAttribute*>(attribute)->set_memorized(false);
        }
      }
      _inputs.startEvents(device);
      _outputs.startEvents(device);
      _events.start(device);
      _periods.start();
    }

   private:
    void initialiseTango()
    {
      std::vector<char*> argv;
      for(auto& argument : _tangoArguments) {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      // The ORB takes its options out of the array.
      Tango::Util::init(static_cast<int>(argv.size() - 1), argv.data());
      omniORB::getInterceptors()->serverReceiveRequest.add(holdUntilServing);
      xmlSetStructuredErrorFunc(nullptr, libxmlError);
    }

    std::vector<std::string> _tangoArguments;
    tessavo::DeviceEvents _events;
    tessavo::ArchivePeriods _periods{_events};
    // Made after every other module, whose outputs it copies.
    tessavo::OutputCopies _outputs;
    tessavo::InputSetPoints _inputs{_events, _periods};
    bool _running{false};
  };

  /**
   * Tango checks nothing of its own before the start; it refuses a write beyond an attribute's max_value, and a set
   * point beyond it (a read of the attribute fails).
   */
  const tessavo::ControlSystem tangoPart{"Tango", tessavo::tangoConfigurationModule(), {}, true};

  /** The application; made by the factory on the first call. */
  TangoServer& server()
  {
    return dynamic_cast<TangoServer&>(ChimeraTK::ApplicationFactoryBase::getApplicationInstance());
  }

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
    for(const auto deadline = Clock::now() + std::chrono::seconds(1);
        !tangoWaitsForNoStop() && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  /**
   * Waits for a stop. A stop during the start ends it at its next phase (main() then ends the program), or, once the
   * first tables are computed, right after the device serves; a stop while it serves stops the server as the admin
   * device's "Kill" command does.
   */
  void stopOnSignal(sigset_t stops)
  {
    while(sigwaitinfo(&stops, nullptr) < 0) {
    }
    start.stopRequested();
    server().stopEvents();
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
   * Called by the adapter right before Tango serves: the device must be the configured one, and it reads the outputs
   * from the server's copies (see TangoServer::prepareServing()).
   *
   * \throws llrf::runtime_error where Tango does not serve the configured device
   */
  void prepareServing(const std::string& deviceName)
  {
    Tango::DeviceImpl* device = nullptr;
    try {
      device = Tango::Util::instance()->get_device_by_name(deviceName);
    } catch(const Tango::DevFailed&) {
      throw llrf::runtime_error("Tango does not serve the device '" + deviceName + "' of " + configurationFile +
                                " (module 'Tango', deviceName)");
    }
    Tango::AutoTangoMonitor sync(device);
    try {
      server().prepareServing(*device);
    } catch(const Tango::DevFailed& e) {
      throw llrf::runtime_error("cannot serve the device '" + deviceName + "': " + e.errors[0].desc.in());
    }
  }

  /**
   * Ends a start that failed or was stopped, leaving nothing behind: the device no longer exported in a database, the
   * application shut down and destroyed, which closes the board (its shared memory goes with the last user). The
   * settings are as the start found them: no client has written. Then ends the process at once: what Tango and
   * omniORB leave running would hold a normal exit up.
   */
  [[noreturn]] void endStart(int status, std::optional<ChimeraTK::ApplicationFactory<TangoServer>>& factory)
  {
    progress->endReports();
    try {
      if(auto* tango = Tango::Util::instance(false); tango != nullptr && Tango::Util::_UseDb) {
        tango->unregister_server();
      }
    } catch(...) { // NOLINT(bugprone-empty-catch): nothing was exported yet
    }
    try {
      if(current != nullptr && current->running()) {
        TangoAdapter::TangoAdapter::getInstance().shutdown();
      }
      factory.reset();
    } catch(const std::exception& e) {
      tessavo::report(std::string("while ending the start: ") + e.what());
      status = EXIT_FAILURE;
    }
    std::fflush(stdout);
    std::_Exit(status);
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

  tessavo::ServerStart serverStart(tangoPart);
  progress = &serverStart;
  const std::string deviceName = tessavo::tangoConfiguration(serverStart.configuration()).deviceName;
  auto arguments = tessavo::checkDeployment([&] { return tangoCommandLine(argc, argv, deviceName); });
  std::vector<char*> tangoArgv;
  for(auto& argument : arguments) {
    tangoArgv.push_back(argument.data());
  }
  tangoArgv.push_back(nullptr);

  // The adapter's run() asks the factory for the application; it is made here, so that a failure is this program's
  // to report.
  std::optional<ChimeraTK::ApplicationFactory<TangoServer>> factory;
  factory.emplace(serverStart.configuration(), serverStart.settingsFile(), arguments);
  bool served = false;
  try {
    start.next("building the application");
    server();
    TangoAdapter::TangoAdapter::getInstance().run(static_cast<int>(arguments.size()), tangoArgv.data(), [&] {
      start.next("preparing the device");
      reportingMemory([&] { prepareServing(deviceName); });
      xmlSetStructuredErrorFunc(nullptr, nullptr);
      served = true;
      start.serve();
      serverStart.serving("the device " + deviceName);
    });
  } catch(const StartStopped&) {
    endStart(EXIT_SUCCESS, factory);
  } catch(const std::bad_alloc&) {
    tessavo::report("out of memory while " + start.phase());
    endStart(EXIT_FAILURE, factory);
  } catch(const OutOfMemory& e) {
    tessavo::report(std::string(e.what()) + " while " + start.phase());
    endStart(EXIT_FAILURE, factory);
  } catch(const std::exception& e) {
    tessavo::report(e.what());
    endStart(EXIT_FAILURE, factory);
  } catch(const CORBA::Exception& e) {
    Tango::Except::print_exception(e);
    tessavo::report("Tango failed while " + start.phase() + " (see above)");
    endStart(EXIT_FAILURE, factory);
  } catch(...) {
    tessavo::report("an unknown exception while " + start.phase());
    endStart(EXIT_FAILURE, factory);
  }
  if(!served) {
    // The adapter reports a failure of Tango's, and of memory, itself and returns.
    tessavo::report("the Tango device server did not start while " + start.phase());
    endStart(EXIT_FAILURE, factory);
  }
  server().shutdown();
  return tessavo::stopStatus();
}
