// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "EpicsClient.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace bench {

  namespace channelAccess {

    // Serves benchmark clients over Channel Access: writes that wait for their completion, and
    // reads of whole tables that keep the first elements. openSession() sets the environment
    // before a session can make a context; the session then turns paths into record names,
    // connects channels at their first use and passes its requests to the CaContext that the
    // thread's sessions share. Search works apart from that, with its own context and a queue of
    // young channels, to notice early that a starting server answers. The library's threads run
    // the connections and the put callback, which a mutex, a flag and a condition variable tie to
    // the waiting caller.
    void aimChannelAccess(const EpicsDeployment& deployment)
    {
      const std::string list = "127.0.0.1:" + std::to_string(deployment.epicsPorts().channelAccess);
      // Only what changes, since the contexts' threads may read the environment.
      for(const auto& [name, value] : {std::pair<const char*, std::string>{"EPICS_CA_ADDR_LIST", list},
                                       {"EPICS_CA_AUTO_ADDR_LIST", "NO"},
                                       {"EPICS_CA_MAX_ARRAY_BYTES", "1000000"}}) {
        // The null test has to come first: comparing a std::string with a null pointer is
        // undefined.
        if(const char* now = std::getenv(name); now == nullptr || value != now) {
          ::setenv(name, value.c_str(), 1);
        }
      }
    }

    // With the prefix "LLRF:ROT:", "/cavity1/scale" gives "LLRF:ROT:cavity1:scale". The first
    // character is dropped whatever it is, and an empty path makes substr() throw
    // std::out_of_range.
    std::string processVariable(const std::string& prefix, const std::string& path)
    {
      std::string name = path.substr(1);
      for(auto& c : name) {
        c = c == '/' ? ':' : c;
      }
      return prefix + name;
    }

    CaContext::CaContext()
    {
      // With preemptive callbacks the library works in threads of its own, so put() can block on a
      // condition variable and Search::connect() can sleep while channels connect.
      if(ca_context_create(ca_enable_preemptive_callback) != ECA_NORMAL) {
        throw std::runtime_error("cannot create a Channel Access context");
      }
      _context = ca_current_context();
    }

    CaContext::~CaContext()
    {
      // ca_context_destroy() acts on the calling thread's current context, so a thread that has
      // none is attached to this one first.
      ca_attach_context(_context);
      ca_context_destroy();
    }

    chid CaContext::channel(const std::string& name)
    {
      return channels({name}).front();
    }

    std::vector<chid> CaContext::channels(const std::vector<std::string>& names)
    {
      std::vector<chid> ids(names.size());
      for(std::size_t i = 0; i < names.size(); ++i) {
        if(ca_create_channel(names[i].c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &ids[i]) != ECA_NORMAL) {
          throw std::runtime_error("cannot connect to " + names[i]);
        }
      }
      // Channels made without a connection callback count as outstanding requests, so this one
      // wait of up to 5 s covers them all. After a timeout the states tell which name to report.
      if(ca_pend_io(5) != ECA_NORMAL) {
        for(std::size_t i = 0; i < names.size(); ++i) {
          if(ca_state(ids[i]) != cs_conn) {
            throw std::runtime_error("cannot connect to " + names[i]);
          }
        }
      }
      return ids;
    }

    void CaContext::put(chid id, double value)
    {
      // Held from the reset of the flag until the wait releases it, so putDone() cannot set the
      // flag in between. The single flag allows one put at a time per context.
      std::unique_lock lock(_mutex);
      _done = false;
      if(ca_put_callback(DBR_DOUBLE, id, &value, putDone, this) != ECA_NORMAL || ca_flush_io() != ECA_NORMAL) {
        throw std::runtime_error(std::string("put to ") + ca_name(id) + " failed");
      }
      if(!_completed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [this] { return _done; })) {
        throw std::runtime_error(std::string("put to ") + ca_name(id) + " did not complete");
      }
    }

    float CaContext::getFirst(chid id, unsigned int length)
    {
      return getFirsts({id}, length).front();
    }

    std::vector<float> CaContext::getFirsts(const std::vector<chid>& ids, unsigned int length)
    {
      // The library fills these buffers while ca_pend_io() waits, so they are allocated in full
      // beforehand and not resized. The length has to be at least 1, as element 0 of each is
      // returned.
      std::vector<std::vector<float>> tables(ids.size(), std::vector<float>(length));
      for(std::size_t i = 0; i < ids.size(); ++i) {
        if(ca_array_get(DBR_FLOAT, length, ids[i], tables[i].data()) != ECA_NORMAL) {
          throw std::runtime_error(std::string("get of ") + ca_name(ids[i]) + " failed");
        }
      }
      if(ca_pend_io(timeoutSeconds) != ECA_NORMAL) {
        // The wait reports one result for all requests, not which of them is late, hence "and
        // others".
        throw std::runtime_error(std::string("get of ") + ca_name(ids.front()) + (ids.size() > 1 ? " and others" : "") +
                                 " failed");
      }
      std::vector<float> firsts;
      for(const auto& table : tables) {
        firsts.push_back(table[0]);
      }
      return firsts;
    }

    Search::Search(std::string name, unsigned int length) : _name(std::move(name)), _length(length) {}

    // The body runs before the members are destroyed, so the channels go while _context still
    // exists.
    Search::~Search()
    {
      clear();
    }

    void Search::clear()
    {
      for(const auto& [channel, made] : _channels) {
        ca_clear_channel(channel);
      }
      _channels.clear();
    }

    bool Search::connect(double seconds)
    {
      const auto now = std::chrono::steady_clock::now();
      // New channels join at the back, so the oldest is in front and the loop can stop at the
      // first young one. With calls 100 ms apart, a channel made at 0 ms stays at 500 ms and goes
      // at 600 ms.
      while(!_channels.empty() && now - _channels.front().second > std::chrono::milliseconds(500)) {
        ca_clear_channel(_channels.front().first);
        _channels.pop_front();
      }
      chid added{};
      if(ca_create_channel(_name.c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &added) != ECA_NORMAL) {
        throw std::runtime_error("cannot search for " + _name);
      }
      _channels.emplace_back(added, now);
      // The context's own threads connect the channels meanwhile.
      const auto deadline = now + std::chrono::duration<double>(seconds);
      // The states are looked at once even if `seconds` is 0.
      do {
        const auto connected = std::find_if(_channels.begin(), _channels.end(),
                                            [](const auto& channel) { return ca_state(channel.first) == cs_conn; });
        if(connected != _channels.end()) {
          // A read waits for every channel that is still connecting, too.
          const auto found = *connected;
          // Taken out of the queue before clear(), which would otherwise close the connected
          // channel with the rest.
          _channels.erase(connected);
          clear();
          _channels.push_back(found);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } while(std::chrono::steady_clock::now() < deadline);
      return false;
    }

    // Meant for after a connect() that returned true, when the connected channel is the only one;
    // with no channel at all, at() throws.
    float Search::readFirst()
    {
      return _context.getFirst(_channels.at(0).first, _length);
    }

    // Runs in a thread of the library; `usr` is the CaContext that put() passed along.
    void CaContext::putDone(event_handler_args args)
    {
      auto* self = static_cast<CaContext*>(args.usr);
      std::lock_guard lock(self->_mutex);
      self->_done = true;
      self->_completed.notify_all();
    }

  } // namespace channelAccess

  namespace {

    /**
     * The Channel Access context of this thread, which its sessions share: a thread has one context at a time, and
     * the first session to destroy it would leave the others without.
     */
    std::shared_ptr<channelAccess::CaContext> threadContext()
    {
      // A weak pointer, so that the context ends with the thread's last session and the next
      // session makes a new one, which reads the environment afresh. A session opened while
      // another lives in the thread gets the existing context, with the settings it was made with.
      thread_local std::weak_ptr<channelAccess::CaContext> current;
      auto context = current.lock();
      if(!context) {
        context = std::make_shared<channelAccess::CaContext>();
        current = context;
      }
      return context;
    }

    /** The process variables are named by the configuration's prefix and the path (processVariable). */
    class EpicsSession : public ClientSession {
     public:
      explicit EpicsSession(const EpicsDeployment& deployment)
          : _prefix(deployment.pvPrefix()), _length(deployment.options().tableLength), _ca(threadContext())
      {
      }
      ~EpicsSession() override
      {
        // Only the session's own channels are cleared, as other sessions may go on using the
        // context; _ca keeps it alive until this is done.
        for(const auto& [path, id] : _channels) {
          ca_clear_channel(id);
        }
      }
      EpicsSession(const EpicsSession&) = delete;
      EpicsSession& operator=(const EpicsSession&) = delete;

      void write(const std::string& path, double value) override { _ca->put(channels({path}).front(), value); }

      std::vector<float> readFirsts(const std::vector<std::string>& paths) override
      {
        return _ca->getFirsts(channels(paths), _length);
      }

     private:
      /** The channels of the paths, those not yet used connected at once. */
      std::vector<chid> channels(const std::vector<std::string>& paths)
      {
        std::vector<std::string> missing;
        std::vector<std::string> names;
        for(const auto& path : paths) {
          if(!_channels.contains(path)) {
            missing.push_back(path);
            names.push_back(channelAccess::processVariable(_prefix, path));
          }
        }
        if(!missing.empty()) {
          // If a connection fails, this throws before anything is stored, so the next call tries
          // those paths again.
          const std::vector<chid> made = _ca->channels(names);
          for(std::size_t i = 0; i < missing.size(); ++i) {
            _channels[missing[i]] = made[i];
          }
        }
        // Built from the requested paths, not from the new channels, so the results of
        // readFirsts() come in the caller's order.
        std::vector<chid> ids;
        for(const auto& path : paths) {
          ids.push_back(_channels.at(path));
        }
        return ids;
      }

      std::string _prefix;
      unsigned int _length;
      std::shared_ptr<channelAccess::CaContext> _ca;
      std::map<std::string, chid> _channels;
    };

  } // namespace

  std::unique_ptr<ClientSession> channelAccess::openSession(const ServerDeployment& deployment)
  {
    const EpicsDeployment& epics = EpicsDeployment::of(deployment);
    aimChannelAccess(epics);
    // The session copies the prefix and the table length and keeps no reference to the deployment.
    return std::make_unique<EpicsSession>(epics);
  }

} // namespace bench
