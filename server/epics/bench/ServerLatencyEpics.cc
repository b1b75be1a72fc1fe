// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "EpicsClient.h"
#include "ServerLatency.h"

#include <pv/configuration.h>
#include <pv/pvData.h>
#include <pva/client.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// tessavo-server-epics over Channel Access (EPICS base's libca) and over PV Access (pvAccess's pvac client), on the
// example deployment. A write waits for its completion: over Channel Access a put with callback, which returns once
// the record has processed (the value is on its way to the application), over PV Access a put that waits for the
// server's answer, which comes at the same point. A notification is a monitor's update, subscribed before the round's
// samples. Each client has a Channel Access context of its own; over PV Access they share one (sharedPva).

namespace bench::latency {

  namespace {

    using channelAccess::CaContext;
    using channelAccess::timeoutSeconds;

    /** The first elements of a table as a monitor delivers them, each with the moment it arrived. */
    class Arrivals {
     public:
      void arrived(float first)
      {
        const auto now = Clock::now();
        std::lock_guard lock(_mutex);
        _first = first;
        _at = now;
        _changed.notify_all();
      }

      /** Waits until the first element shows the change; the moment it arrived. */
      Clock::time_point waitFor(const Change& change)
      {
        std::unique_lock lock(_mutex);
        if(!_changed.wait_until(lock, change.deadline, [&] { return change.shownBy(_first); })) {
          throw std::runtime_error("the monitor has not delivered the new table");
        }
        return _at;
      }

     private:
      std::mutex _mutex;
      std::condition_variable _changed;
      float _first{};
      Clock::time_point _at;
    };

    std::string recordName(const ClientContext& context)
    {
      return EpicsDeployment::of(context.deployment).pvPrefix() + "cavity" + std::to_string(context.instance + 1);
    }

    class ChannelAccessClient : public Client {
     public:
      explicit ChannelAccessClient(const ClientContext& context)
          : _length(context.deployment.options().tableLength), _name(recordName(context)),
            _monitors(context.observation == Observation::notification), _angle(_ca.channel(_name + ":angle")),
            _cosine(_ca.channel(_name + ":cosineTable"))
      {
      }
      ~ChannelAccessClient() override { endRound(); }
      ChannelAccessClient(const ChannelAccessClient&) = delete;
      ChannelAccessClient& operator=(const ChannelAccessClient&) = delete;

      void beginRound() override
      {
        if(_monitors && ca_create_subscription(DBR_FLOAT, _length, _cosine, DBE_VALUE, monitorEvent, &_arrivals,
                                               &_subscription) != ECA_NORMAL) {
          throw std::runtime_error("cannot monitor " + _name);
        }
        ca_flush_io();
      }

      void endRound() override
      {
        if(_subscription != nullptr) {
          ca_clear_subscription(_subscription);
          ca_flush_io();
          _subscription = nullptr;
        }
      }

      void write(double angle) override { _ca.put(_angle, angle); }

      bool readShows(const Change& change) override { return change.shownBy(_ca.getFirst(_cosine, _length)); }

      Clock::time_point notified(const Change& change) override { return _arrivals.waitFor(change); }

     private:
      static void monitorEvent(event_handler_args args)
      {
        if(args.status == ECA_NORMAL && args.count > 0) {
          static_cast<Arrivals*>(args.usr)->arrived(static_cast<const float*>(args.dbr)[0]);
        }
      }

      unsigned int _length;
      std::string _name;
      bool _monitors;
      CaContext _ca;
      chid _angle;
      chid _cosine;
      Arrivals _arrivals;
      evid _subscription{};
    };

    /**
     * The PV Access client context of every client of the running deployment: with a context each, 16 threads' gets
     * in this process now and then got no answer within 10 s (pvAccess 7.1.7's client), while as many pvget processes
     * and one shared context never missed one. The clients share its TCP connection to the server.
     */
    pvac::ClientProvider sharedPva;
    unsigned short sharedPvaSearchPort = 0;

    /** A PV Access monitor that hands each update's first element on. */
    struct PvaMonitor : pvac::ClientChannel::MonitorCallback {
      explicit PvaMonitor(Arrivals& target) : arrivals(target) {}
      void monitorEvent(const pvac::MonitorEvent& event) override
      {
        if(event.event != pvac::MonitorEvent::Data) {
          return;
        }
        while(monitor.poll()) {
          const auto value = monitor.root->getSubFieldT<epics::pvData::PVFloatArray>("value")->view();
          if(!value.empty()) {
            arrivals.arrived(value[0]);
          }
        }
      }
      Arrivals& arrivals;
      pvac::Monitor monitor;
    };

    class PvAccessClient : public Client {
     public:
      explicit PvAccessClient(const ClientContext& context)
          : _provider(sharedPva), _name(recordName(context)),
            _monitors(context.observation == Observation::notification), _angle(_provider.connect(_name + ":angle")),
            _cosine(_provider.connect(_name + ":cosineTable")), _monitor(_arrivals)
      {
        getFirst();
      }
      ~PvAccessClient() override { endRound(); }
      PvAccessClient(const PvAccessClient&) = delete;
      PvAccessClient& operator=(const PvAccessClient&) = delete;

      void beginRound() override
      {
        if(_monitors) {
          _monitor.monitor = _cosine.monitor(&_monitor);
          _monitoring = true;
        }
      }

      void endRound() override
      {
        if(_monitoring) {
          _monitor.monitor.cancel();
          _monitoring = false;
        }
      }

      void write(double angle) override
      {
        try {
          _angle.put().set("value", angle).exec(timeoutSeconds);
        } catch(const std::exception& e) {
          throw std::runtime_error(_angle.name() + ": put: " + e.what());
        }
      }

      bool readShows(const Change& change) override { return change.shownBy(getFirst()); }

      Clock::time_point notified(const Change& change) override { return _arrivals.waitFor(change); }

     private:
      float getFirst()
      {
        try {
          return _cosine.get(timeoutSeconds)->getSubFieldT<epics::pvData::PVFloatArray>("value")->view().at(0);
        } catch(const std::exception& e) {
          throw std::runtime_error(_cosine.name() + ": get: " + e.what());
        }
      }

      pvac::ClientProvider _provider;
      std::string _name;
      bool _monitors;
      pvac::ClientChannel _angle;
      pvac::ClientChannel _cosine;
      Arrivals _arrivals;
      PvaMonitor _monitor;
      bool _monitoring{false};
    };

    const CaseNames cases{.read = "get", .notification = "monitor", .roundTrip = ""};

    /** Also sets what every Channel Access context of this process reads when it is made. */
    ControlSystemCases epicsCases()
    {
      // The clients look for the server on the loopback interface only; Channel Access takes the tables whole. The
      // list is set here once, so that a deployment's port later replaces its value in place.
      ::setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
      ::setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
      ::setenv("EPICS_CA_MAX_ARRAY_BYTES", "1000000", 1);

      Protocol ca{.name = "ca", .cases = cases};
      ca.connect = [](const ClientContext& context) { return std::make_unique<ChannelAccessClient>(context); };
      ca.prepare = [](const ServerDeployment& deployment) {
        channelAccess::aimChannelAccess(EpicsDeployment::of(deployment));
      };
      Protocol pva{.name = "pva", .cases = cases};
      pva.connect = [](const ClientContext& context) { return std::make_unique<PvAccessClient>(context); };
      pva.prepare = [](const ServerDeployment& deployment) {
        const unsigned short port = EpicsDeployment::of(deployment).epicsPorts().pvAccessSearch;
        if(port != sharedPvaSearchPort) {
          sharedPva = pvac::ClientProvider("pva", epics::pvAccess::ConfigurationBuilder()
                                                      .push_env()
                                                      .add("EPICS_PVA_ADDR_LIST", "127.0.0.1")
                                                      .add("EPICS_PVA_AUTO_ADDR_LIST", "NO")
                                                      .add("EPICS_PVA_BROADCAST_PORT", port)
                                                      .push_map()
                                                      .build());
          sharedPvaSearchPort = port;
        }
      };
      return {{{"", false, true, {}}}, {ca, pva}, [] { sharedPva = pvac::ClientProvider(); }};
    }

    const CasesRegistrar registrar("epics", epicsCases);

  } // namespace

} // namespace bench::latency
