// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OpcUaClient.h"
#include "ServerLatency.h"

#include <open62541/client.h>
#include <open62541/client_subscriptions.h>

#include <memory>
#include <stdexcept>
#include <string>

// tessavo-server-opcua with open62541's client, one session per client: the example deployment (Basic256Sha256,
// SignAndEncrypt, with login), then without encryption and without the board, to tell their costs apart. A
// notification is a subscription's data change.

namespace bench::latency {

  namespace {

    using opcUa::fail;
    using opcUa::node;

    std::string nodePath(unsigned int instance, const char* variable)
    {
      return "tessavoServer/cavity" + std::to_string(instance + 1) + "/" + variable;
    }

    /** A monitored item on one table in a subscription of its own, with the shortest intervals the server grants. */
    class TableSubscription {
     public:
      TableSubscription(opcUa::Client& client, const std::string& path, unsigned int length)
          : _client(client.get()), _length(length)
      {
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        request.requestedPublishingInterval = 0;
        const UA_CreateSubscriptionResponse created =
            UA_Client_Subscriptions_create(_client, request, nullptr, nullptr, nullptr);
        if(created.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
          fail("subscription", created.responseHeader.serviceResult);
        }
        _id = created.subscriptionId;
        publishingMs = created.revisedPublishingInterval;

        UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(node(path));
        item.requestedParameters.samplingInterval = 0;
        const UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
            _client, _id, UA_TIMESTAMPSTORETURN_NEITHER, item, this, changed, nullptr);
        if(result.statusCode != UA_STATUSCODE_GOOD) {
          UA_Client_Subscriptions_deleteSingle(_client, _id);
          fail("monitored item on " + path, result.statusCode);
        }
        samplingMs = result.revisedSamplingInterval;
      }
      // Deleted before the session closes, so that no publish request is left open.
      ~TableSubscription() { UA_Client_Subscriptions_deleteSingle(_client, _id); }
      TableSubscription(const TableSubscription&) = delete;
      TableSubscription& operator=(const TableSubscription&) = delete;

      double publishingMs{};
      double samplingMs{};
      float first{};
      Clock::time_point arrived;
      std::string error;

     private:
      static void changed(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value)
      {
        const auto now = Clock::now();
        auto* self = static_cast<TableSubscription*>(context);
        if(!value->hasValue || !UA_Variant_hasArrayType(&value->value, &UA_TYPES[UA_TYPES_FLOAT]) ||
           value->value.arrayLength != self->_length) {
          self->error = "the subscription delivered something other than the table";
          return;
        }
        self->first = static_cast<const float*>(value->value.data)[0];
        self->arrived = now;
      }

      UA_Client* _client;
      UA_UInt32 _id{};
      unsigned int _length;
    };

    class OpcUaClient : public Client {
     public:
      explicit OpcUaClient(const ClientContext& context)
          : _session(OpcUaDeployment::of(context.deployment)), _length(context.deployment.options().tableLength),
            _angle(nodePath(context.instance, "angle")), _cosine(nodePath(context.instance, "cosineTable")),
            _subscribes(context.observation == Observation::notification), _figures(context.figures)
      {
      }

      void beginRound() override
      {
        if(_subscribes) {
          _subscription = std::make_unique<TableSubscription>(_session, _cosine, _length);
          _figures.times["publishing"].push_back(_subscription->publishingMs);
          _figures.times["sampling"].push_back(_subscription->samplingMs);
        }
      }

      void endRound() override { _subscription.reset(); }

      void write(double angle) override { _session.write(_angle, angle); }

      bool readShows(const Change& change) override { return change.shownBy(_session.readFirst(_cosine, _length)); }

      Clock::time_point notified(const Change& change) override
      {
        while(!change.shownBy(_subscription->first)) {
          if(const UA_StatusCode status = UA_Client_run_iterate(_session.get(), 10); status != UA_STATUSCODE_GOOD) {
            fail("client", status);
          }
          if(!_subscription->error.empty()) {
            throw std::runtime_error(_subscription->error);
          }
          if(Clock::now() > change.deadline) {
            throw std::runtime_error("the subscription has not delivered the new " + _cosine);
          }
        }
        return _subscription->arrived;
      }

     private:
      opcUa::Client _session;
      unsigned int _length;
      std::string _angle;
      std::string _cosine;
      bool _subscribes;
      Figures& _figures;
      std::unique_ptr<TableSubscription> _subscription;
    };

    ControlSystemCases opcUaCases()
    {
      Protocol opcUa{.name = "opcua", .cases = {.notification = "subscription"}};
      opcUa.connect = [](const ClientContext& context) { return std::make_unique<OpcUaClient>(context); };
      opcUa.report = [](benchmark::State& state, Observation observation, const Figures& figures, std::size_t) {
        if(observation == Observation::notification) {
          state.counters["publishing_ms"] = figures.median("publishing");
          state.counters["sampling_ms"] = figures.median("sampling");
        }
      };
      return {{{"", true, true, {}},
               {"/unencrypted", false, true, {Observation::read, Observation::board, Observation::roundTrip}},
               {"/withoutBoard", true, false, {Observation::read}}},
              {opcUa},
              {}};
    }

    const CasesRegistrar registrar("opcua", opcUaCases);

  } // namespace

} // namespace bench::latency
