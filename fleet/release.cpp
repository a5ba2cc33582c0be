#include "fleet/release.h"

#include <sys/random.h>

#include <algorithm>
#include <memory>

#include <vorn/webapi.h>

#include "fleet/console.h"

namespace vorn::fleet {

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kReleased: return "released";
    case Outcome::kStillPaired: return "still_paired";
    case Outcome::kUnknown: return "unknown";
    case Outcome::kFailed: return "failed";
    case Outcome::kRefused: return "refused";
    case Outcome::kWouldRelease: return "would_release";
    case Outcome::kNotListed: return "not_listed";
  }
  return "unknown";
}

bool ParseReleaseRequest(const std::string& body, ReleaseRequest* request, std::string* error) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string why;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &why) || !root.isObject()) {
    *error = "the body is not a JSON object";
    return false;
  }
  ReleaseRequest r;
  const Json::Value& items = root["items"];
  if (!items.isArray() || items.empty()) {
    *error = "\"items\" must be a non-empty list of {\"server\", \"id\"}";
    return false;
  }
  for (const Json::Value& item : items) {
    if (!item.isObject() || !item["server"].isString() || !item["id"].isString() || item["id"].asString().empty()) {
      *error = "each item must be {\"server\": string, \"id\": non-empty string}";
      return false;
    }
    r.items.push_back({item["server"].asString(), VORN::RestoreStrayBytes(item["id"].asString())});
  }
  const Json::Value& id_type = root["id_type"];
  if (!id_type.isNull() && !(id_type.isString() && (id_type.asString().empty() || id_type.asString() == "sync_share"))) {
    *error = "\"id_type\" must be \"\" or \"sync_share\"";
    return false;
  }
  r.id_type = id_type.isString() ? id_type.asString() : "";
  const Json::Value& view = root["view"];
  if (!view.isNull() && !view.isString()) {
    *error = "\"view\" must be the tag of a view";
    return false;
  }
  r.view = view.isString() ? view.asString() : "";
  const Json::Value& dry = root["dry_run"];
  if (!dry.isNull() && !dry.isBool()) {
    *error = "\"dry_run\" must be true or false";
    return false;
  }
  r.dry_run = dry.isBool() && dry.asBool();
  *request = std::move(r);
  return true;
}

DeleteEnd JudgeDelete(const Response& r, std::string* reason) {
  if (r.not_sent) {
    *reason = "not sent: " + r.error;
    return DeleteEnd::kNotRun;
  }
  if (!r.answered()) {
    switch (r.curl) {
      // The request was never sent.
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        *reason = "not sent: " + r.error;
        return DeleteEnd::kNotRun;
      default:
        *reason = "no answer to the delete: " + r.error;
        return DeleteEnd::kMayHaveRun;
    }
  }
  if (r.http == 200) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string why;
    if (!reader->parse(r.body.data(), r.body.data() + r.body.size(), &root, &why) || !root.isObject()) {
      *reason = "the delete's answer is not JSON";
      return DeleteEnd::kMayHaveRun;
    }
    if (root["success"].isBool() && root["success"].asBool()) return DeleteEnd::kDone;
    const Json::Value& code = root["error"]["code"];
    *reason = "the delete answered code " + (code.isInt() ? std::to_string(code.asInt()) : std::string("?"));
    return code.isInt() && code.asInt() == 100 ? DeleteEnd::kMayHaveRun : DeleteEnd::kNotRun;
  }
  *reason = "the delete answered HTTP " + std::to_string(r.http);
  if (r.http == 403 && r.body.find("107") != std::string::npos) *reason += " (code 107: the token may only read)";
  return r.http == 500 || r.http == 504 ? DeleteEnd::kMayHaveRun : DeleteEnd::kNotRun;
}

bool ReadOutcome(const std::string& body, std::map<std::string, ReadBack>* by_id) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string why;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &why) || !root.isObject() ||
      !root["success"].isBool() || !root["success"].asBool()) {
    return false;
  }
  const Json::Value& data = root["data"];
  if (!data.isObject() || !data["finished"].isBool() || !data["finished"].asBool()) return false;
  const std::pair<const char*, ReadBack> lists[] = {
      {"gone", ReadBack::kGone}, {"still_paired", ReadBack::kStillPaired}, {"never_paired", ReadBack::kNeverPaired}};
  std::map<std::string, ReadBack> got;
  for (const auto& [name, kind] : lists) {
    const Json::Value& list = data[name];
    if (!list.isArray()) return false;
    for (const Json::Value& id : list) {
      if (id.isString()) got[VORN::RestoreStrayBytes(id.asString())] = kind;
    }
  }
  *by_id = std::move(got);
  return true;
}

Outcome Classify(DeleteEnd end, bool read_back_ok, bool present) {
  if (end == DeleteEnd::kNotRun) return Outcome::kFailed;
  if (!read_back_ok) return Outcome::kUnknown;
  return present ? Outcome::kStillPaired : Outcome::kReleased;
}

Json::Value OutcomeAnswer(const std::vector<ItemOutcome>& outcomes, bool dry_run) {
  Json::Value items(Json::arrayValue), counts(Json::objectValue);
  for (const ItemOutcome& o : outcomes) {
    Json::Value item(Json::objectValue);
    item["server"] = o.item.server;
    item["id"] = o.item.id;
    item["outcome"] = OutcomeName(o.outcome);
    if (!o.reason.empty()) item["reason"] = o.reason;
    items.append(item);
    counts[OutcomeName(o.outcome)] = counts.get(OutcomeName(o.outcome), 0).asInt() + 1;
  }
  Json::Value answer(Json::objectValue);
  answer["items"] = items;
  answer["counts"] = counts;
  answer["dry_run"] = dry_run;
  return answer;
}

namespace {

// `text` fit for a header's value: printable ASCII only (others as "?").
std::string HeaderText(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

// A request id for the server's outcome and audit journal: 32 hex digits.
std::string RequestId() {
  unsigned char raw[16] = {};
  (void)getrandom(raw, sizeof raw, 0);
  static const char kHex[] = "0123456789abcdef";
  std::string id = "fleet-";
  for (unsigned char c : raw) {
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 15]);
  }
  return id;
}

// The ids of a server's items as a JSON array (bytes that are not UTF-8 as "\udcXX").
std::string IdArray(const std::vector<std::string>& ids) {
  Json::Value array(Json::arrayValue);
  for (const std::string& id : ids) array.append(id);
  return VORN::JsonText(array, false);
}

}  // namespace

std::vector<ItemOutcome> Console::Release(const ReleaseRequest& request, Clock::time_point now) {
  // The whole round (view checks, deletes, read-backs) ends within one
  // deadline, however many of its requests a hung server holds up.
  const auto until = std::chrono::steady_clock::now() + options_.fanout.deadline;
  std::vector<ItemOutcome> outcomes(request.items.size());
  const bool shares = request.id_type == "sync_share";
  // The items of each server, in the order given.
  std::map<size_t, std::vector<size_t>> groups;
  const std::map<std::string, ViewServer>* view = nullptr;
  if (!request.view.empty()) {
    auto it = views_.find(request.view);
    if (it != views_.end()) view = &it->second;
  }
  auto refuse = [&](const std::vector<size_t>& items, const std::string& reason) {
    for (size_t k : items) outcomes[k].outcome = Outcome::kRefused, outcomes[k].reason = reason;
  };
  std::map<std::string, std::vector<size_t>> unknown_servers;
  for (size_t k = 0; k < request.items.size(); ++k) {
    outcomes[k].item = request.items[k];
    auto it = std::find_if(servers_.begin(), servers_.end(),
                           [&](const Server& s) { return s.entry.name == request.items[k].server; });
    if (it == servers_.end()) {
      unknown_servers[request.items[k].server].push_back(k);
    } else {
      groups[static_cast<size_t>(it - servers_.begin())].push_back(k);
    }
  }
  for (const auto& [name, items] : unknown_servers) refuse(items, "refused: no server \"" + name + "\" in the inventory");

  // The gate: current, a full token, and (with a view) in that view. A
  // server whose data is only stale (no failure, just not confirmed within
  // the stale time, as while a round waited on another, hung server) may
  // pass with a view: the view's check below confirms it or refuses it.
  std::vector<size_t> passing;
  for (const auto& [i, items] : groups) {
    const Server& s = servers_[i];
    const State state = StateAt(s.freshness, now, options_.rules);
    if (state != State::kCurrent && !(state == State::kStale && view != nullptr)) {
      refuse(items, std::string("refused: the server is ") + StateName(state));
    } else if (!s.entry.can_act()) {
      refuse(items, "refused: the server is view-only (no __vorn_token_file)");
    } else if (!request.view.empty() && view == nullptr) {
      refuse(items, "refused: the view is not known (expired or from another console); reload the list");
    } else if (view != nullptr && !view->count(s.entry.name)) {
      refuse(items, "refused: the server was not in the view");
    } else {
      passing.push_back(i);
    }
  }

  // The view's check: the server's "list" revalidated with the tag the view
  // showed. A 304 says nothing changed; a 200 with the same body too (a
  // restarted server ends all its tags); any other body is a change.
  if (view != nullptr && !passing.empty()) {
    std::vector<Request> checks;
    for (size_t i : passing) checks.push_back(ListRequest(i, view->at(servers_[i].entry.name).etag));
    const std::vector<Response> answers = fanout_.Run(checks, until);
    std::vector<size_t> still;
    for (size_t k = 0; k < passing.size(); ++k) {
      const size_t i = passing[k];
      const ViewServer& seen = view->at(servers_[i].entry.name);
      const Response& r = answers[k];
      if (r.answered() && r.http == 304) {
        // Unchanged since the view; the console's data is confirmed too
        // where it is the view's.
        if (seen.etag == servers_[i].etag) TakeList(i, r, now);
      } else if (TakeList(i, r, now) != Result::kFull) {
        refuse(groups[i], "refused: the view could not be checked: " + servers_[i].freshness.last_error);
        continue;
      } else if (servers_[i].digest != seen.digest) {
        refuse(groups[i], "refused: view changed (the server's clients changed since the view was shown)");
        continue;
      }
      // The view holds, and the server must be current by now: a server
      // that was only stale is current again once the check confirmed it.
      const State state = StateAt(servers_[i].freshness, now, options_.rules);
      if (state == State::kCurrent) {
        still.push_back(i);
      } else {
        refuse(groups[i], std::string("refused: the server is ") + StateName(state));
      }
    }
    passing = std::move(still);
  }

  if (request.dry_run) {
    for (size_t i : passing) {
      const auto names = servers_[i].records ? servers_[i].records->Names(shares)
                                             : std::unordered_set<std::string_view>();
      for (size_t k : groups[i]) {
        const bool listed = names.count(request.items[k].id) > 0;
        outcomes[k].outcome = listed ? Outcome::kWouldRelease : Outcome::kNotListed;
        if (!listed) outcomes[k].reason = "the server does not list it now";
      }
    }
    return outcomes;
  }

  // Each server's delete, then the server's own read-back of it (the outcome
  // it keeps for the delete's request id), one after the other on that
  // server; the servers in parallel.
  std::vector<Request> calls;
  for (size_t i : passing) {
    std::vector<std::string> ids;
    for (size_t k : groups[i]) ids.push_back(request.items[k].id);
    const std::string request_id = RequestId();
    Request del;
    del.server = i;
    del.post = true;
    del.once = true;
    del.target = "/webapi/entry.cgi";
    del.body = "api=VORN.QEL.Server.Pair&version=1&method=delete&id_type=" +
               UrlEncode(shares ? "sync_share" : "client") + "&id=" + UrlEncode(IdArray(ids));
    del.token = servers_[i].entry.token;
    del.headers.push_back("X-Request-Id: " + request_id);
    // Who asked, for the server's audit line.
    if (!request.console.empty()) del.headers.push_back("X-Vorn-Console: " + HeaderText(request.console));
    if (!request.operator_name.empty()) del.headers.push_back("X-Vorn-Operator: " + HeaderText(request.operator_name));
    calls.push_back(del);
    Request outcome;
    outcome.server = i;
    outcome.target = "/webapi/outcome?request_id=" + request_id;
    outcome.token = servers_[i].entry.read_token;
    calls.push_back(outcome);
  }
  // One server's items decided: from the server's kept outcome (`kept`),
  // or else from the console's own read-back (`back`, null when none was
  // sent); its copy updated at `ended`.
  std::vector<DeleteEnd> ends(passing.size());
  std::vector<std::string> reasons(passing.size());
  auto decide = [&](size_t n, const std::map<std::string, ReadBack>* kept, const Response* back,
                    Clock::time_point ended) {
    const size_t i = passing[n];
    const DeleteEnd end = ends[n];
    const std::string& reason = reasons[n];
    std::shared_ptr<const ClientRecords> shown;
    bool read_back_ok = kept != nullptr;
    std::string back_error;
    if (back == nullptr) {
      // The server's outcome, or a delete that did not run.
    } else if (shares) {
      read_back_ok = TakeList(i, *back, ended) == Result::kFull;
      if (read_back_ok) shown = servers_[i].records;
      back_error = servers_[i].freshness.last_error;
    } else if (back->answered() && back->http == 200) {
      // "get" answers the clients of the ids that still have a shared folder.
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      Json::Value root;
      std::string why;
      if (reader->parse(back->body.data(), back->body.data() + back->body.size(), &root, &why) &&
          root["success"].asBool() && root["data"]["clients"].isArray()) {
        read_back_ok = true;
        auto got = std::make_shared<ClientRecords>();
        for (const Json::Value& c : root["data"]["clients"]) got->Add(VORN::RestoreStrayBytes(c["id"].asString()), "", {});
        shown = std::move(got);
      } else {
        back_error = "the read-back's answer is not the API's";
      }
    } else {
      back_error = back->answered() ? "the read-back answered HTTP " + std::to_string(back->http) : back->error;
    }
    const auto names = shown ? shown->Names(shares) : std::unordered_set<std::string_view>();
    std::unordered_set<std::string_view> released;
    for (size_t k : groups[i]) {
      const std::string& id = request.items[k].id;
      ItemOutcome& out = outcomes[k];
      if (kept != nullptr && end != DeleteEnd::kNotRun) {
        auto it = kept->find(id);
        if (it == kept->end()) {
          out.outcome = Outcome::kUnknown;
          out.reason = "the server's outcome does not name it";
        } else if (it->second == ReadBack::kGone) {
          out.outcome = Outcome::kReleased;
        } else if (it->second == ReadBack::kStillPaired) {
          out.outcome = Outcome::kStillPaired;
          out.reason = end == DeleteEnd::kDone ? "the server still shows it after the delete" : reason;
        } else {
          out.outcome = Outcome::kFailed;
          out.reason = "never paired on this server: nothing to release";
        }
      } else {
        const bool present = read_back_ok && names.count(id) > 0;
        out.outcome = Classify(end, read_back_ok, present);
        switch (out.outcome) {
          case Outcome::kFailed: out.reason = reason; break;
          case Outcome::kUnknown:
            out.reason = (end == DeleteEnd::kMayHaveRun ? reason + "; " : std::string()) +
                         "the read-back failed: " + back_error;
            break;
          case Outcome::kStillPaired:
            out.reason = end == DeleteEnd::kDone ? "the server still shows it after the delete" : reason;
            break;
          default: break;
        }
      }
      if (out.outcome == Outcome::kReleased) released.insert(id);
    }
    // The console's copy shows the release at once, and the server's own
    // list is fetched in full once its registry has settled; where nothing
    // is known to be released, at once.
    Server& s = servers_[i];
    Clock::time_point due = now;
    if (s.records && !released.empty()) {
      auto copy = std::make_shared<ClientRecords>(s.records->Without(released, shares));
      s.digest = copy->Digest();
      s.records = std::move(copy);
      due = ended + std::min(options_.after_release, options_.rules.refresh);
    }
    s.etag.clear();
    s.freshness.next_attempt = std::min(s.freshness.next_attempt, due);
  };

  // Each server is decided as soon as its outcome is in, while the other
  // servers' requests are still in flight. Where the server kept no
  // finished outcome, the console reads back itself afterwards: "get" of
  // the ids for clients, "list" for shares.
  const Clock::time_point started = Clock::now();
  auto elapsed = [&] { return now + (Clock::now() - started); };
  std::vector<size_t> unsettled;  // index into passing
  // A server's delete is handed over before its outcome, which follows it.
  fanout_.Run(calls, until, [&](size_t index, Response& r) {
    const size_t n = index / 2;
    if (index % 2 == 0) {
      ends[n] = JudgeDelete(r, &reasons[n]);
      return;
    }
    std::map<std::string, ReadBack> kept;
    if (ends[n] == DeleteEnd::kNotRun) {
      decide(n, nullptr, nullptr, elapsed());
    } else if (r.answered() && r.http == 200 && ReadOutcome(r.body, &kept)) {
      decide(n, &kept, nullptr, elapsed());
    } else {
      unsettled.push_back(n);
    }
  });
  std::sort(unsettled.begin(), unsettled.end());
  std::vector<Request> backs;
  for (size_t n : unsettled) {
    const size_t i = passing[n];
    std::vector<std::string> ids;
    for (size_t k : groups[i]) ids.push_back(request.items[k].id);
    if (shares) {
      backs.push_back(ListRequest(i, ""));
    } else {
      Request get;
      get.server = i;
      get.target = "/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=get&id=" + UrlEncode(IdArray(ids));
      get.token = servers_[i].entry.read_token;
      backs.push_back(get);
    }
  }
  const std::vector<Response> back_answers = fanout_.Run(backs, until);
  const Clock::time_point ended = elapsed();
  for (size_t b = 0; b < unsettled.size(); ++b) decide(unsettled[b], nullptr, &back_answers[b], ended);
  return outcomes;
}

}  // namespace vorn::fleet
