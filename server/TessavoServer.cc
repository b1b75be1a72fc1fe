// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "TessavoServer.h"

#include "DeploymentCheck.h"
#include "ExactPersistentDataStorage.h"
#include "Reporting.h"

#include "llrf/Exception.h"

#include <ChimeraTK/Utilities.h>

#include <boost/make_shared.hpp>
#include <boost/thread.hpp>

#include <malloc.h>

#include <type_traits>
#include <variant>

namespace tessavo {

  namespace {

    /**
     * The settings of this process, once a server's application made them; never destroyed (see
     * ExactPersistentDataStorage.h). The framework holds a second owner, the application's persistent data storage.
     */
    boost::shared_ptr<ExactPersistentDataStorage>* settings = nullptr;

    /**
     * Why the settings in force did not reach the disk at the last write; empty while they did. Never destroyed: the
     * exit status of a process is decided after its static objects are (see stopStatus()).
     */
    std::string& settingsFault = *new std::string;

    /** Writes the settings if they changed; says once on standard error why it cannot, until it can again. */
    void writeSettings() noexcept
    {
      if(settings == nullptr) {
        return;
      }
      try {
        (*settings)->write();
        if(!settingsFault.empty()) {
          report((*settings)->fileName() + ": written again");
        }
        settingsFault.clear();
      } catch(const std::exception& e) {
        if(e.what() != settingsFault) {
          report(std::string(e.what()) + "; the last settings that reached it stay in force on disk");
          settingsFault = e.what();
        }
      }
    }

    /**
     * Writes the settings within 100 ms of a change, so that a crash loses at most that: it looks for changes every
     * 40 ms and writes what has changed since, so that a burst of changes makes one write per look. Its status shows
     * a settings file that cannot be written as the board's shows a board that does not work: 1 and why, 0 and an
     * empty text once it is written again.
     */
    class SettingsWriter : public ChimeraTK::ApplicationModule {
     public:
      SettingsWriter(ChimeraTK::ModuleGroup* owner, const std::string& fileName)
          : ApplicationModule(owner, "Settings", "Writes the control system's settings to " + fileName)
      {
      }

      ChimeraTK::ScalarOutput<std::int32_t> status{this, "status", "", "0: the settings are on disk, 1: they are not"};
      ChimeraTK::ScalarOutput<std::string> message{this, "status_message", "", "why the settings are not on disk"};

      void prepare() override { publish(); }

      void mainLoop() override
      {
        while(true) {
          boost::this_thread::sleep_for(boost::chrono::milliseconds(40));
          writeSettings();
          publish();
        }
      }

     private:
      void publish()
      {
        const std::int32_t faulty = settingsFault.empty() ? 0 : 1;
        if(faulty != status || settingsFault != static_cast<const std::string&>(message) || !_published) {
          status = faulty;
          message = settingsFault;
          writeAll();
          _published = true;
        }
      }

      bool _published{false};
    };

    /** The configuration's values as the application's ConfigReader reads them from the file: those it works with. */
    ServerConfiguration asReadBy(const ChimeraTK::ConfigReader& reader, ServerConfiguration configuration)
    {
      forEachEntry(configuration, [&](const std::string& path, EntryValue value) {
        std::visit(
            [&](auto* entry) {
              using T = std::remove_pointer_t<decltype(entry)>;
              if constexpr(std::is_same_v<T, bool>) {
                *entry = static_cast<bool>(reader.get<ChimeraTK::Boolean>(path));
              } else {
                *entry = reader.get<T>(path);
              }
            },
            value);
      });
      return configuration;
    }

  } // namespace

  TessavoServer::TessavoServer(ServerConfiguration checked, const SettingsFile& settingsFile)
      : TessavoServer(applicationName, std::move(checked), &settingsFile)
  {
  }

  // The framework reads the file in the Application's constructor and ends the process on what it cannot read, so it
  // is checked before.
  TessavoServer::TessavoServer(const std::string& name) : TessavoServer(name, checkServerDeployment(name), nullptr) {}

  TessavoServer::TessavoServer(const std::string& name, ServerConfiguration checked, const SettingsFile* settingsFile)
      : Application(name), _configuration(asReadBy(getConfigReader(), std::move(checked)))
  {
    const std::string fileName = name + "-config.xml";

    // The framework's own checks of what an entry names come with the entry's place in the file.
    for(const auto& r : _configuration.rotations) {
      try {
        _rotations.push_back(std::make_unique<llrf::RotationParameter>(
            this, r.name, "Rotation " + r.name, r.tableLength, r.phaseStep, r.sineFactor, r.useCommonCalibration));
      } catch(const ChimeraTK::logic_error& e) {
        throw llrf::runtime_error(fileName + ": instance '" + r.name + "': " + e.what());
      }
    }
    if(const auto& device = _configuration.device) {
      try {
        ChimeraTK::setDMapFilePath(device->dmapFile);
        _device = std::make_unique<ChimeraTK::DeviceModule>(this, device->alias);
      } catch(const std::exception& e) {
        throw llrf::runtime_error(fileName + ": module 'Device': " + e.what());
      }
    }

    if(settingsFile != nullptr) {
      if(settings != nullptr) {
        throw ChimeraTK::logic_error("a second server's application in this process: only one may keep the settings");
      }
      settings = new boost::shared_ptr<ExactPersistentDataStorage>(
          boost::make_shared<ExactPersistentDataStorage>(getName(), *settingsFile, initialSettings(_configuration)));
      _persistentDataStorage = *settings;
      _settingsWriter = std::make_unique<SettingsWriter>(this, settingsFile->name);
    }
  }

  TessavoServer::~TessavoServer()
  {
    shutdown();
  }

  // Building the application's model and connections allocates and frees far more than the running application
  // holds, and the C library keeps what was freed (12 MB with 96 rotations on ApplicationCore 04.08).
  void TessavoServer::run()
  {
    Application::run();
    malloc_trim(0);
  }

  // The adapters call this after they have stopped serving: the last settings are final.
  void TessavoServer::shutdown()
  {
    Application::shutdown();
    if(_settingsWriter && !_stopped) {
      _stopped = true;
      writeSettings();
      if(!settingsFault.empty()) {
        report("stopping with settings in force that are not on disk: " + settingsFault);
      }
    }
  }

  bool TessavoServer::settingsOnDisk()
  {
    return settingsFault.empty();
  }

} // namespace tessavo
