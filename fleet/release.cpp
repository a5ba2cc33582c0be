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

  // The gate: current, a full token, and (with a view) in that view.
  std::vector<size_t> passing;
  for (const auto& [i, items] : groups) {
    const Server& s = servers_[i];
    const State state = StateAt(s.freshness, now, options_.rules);
    if (state != State::kCurrent) {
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
    const std::vector<Response> answers = fanout_.Run(checks);
    std::vector<size_t> still;
    for (size_t k = 0; k < passing.size(); ++k) {
      const size_t i = passing[k];
      const ViewServer& seen = view->at(servers_[i].entry.name);
      const Response& r = answers[k];
      if (r.answered() && r.http == 304) {
        if (seen.etag == servers_[i].etag) TakeList(i, r, now);
        still.push_back(i);
        continue;
      }
      const Result result = TakeList(i, r, now);
      if (result == Result::kFull && servers_[i].digest == seen.digest) {
        still.push_back(i);
      } else if (result == Result::kFull) {
        refuse(groups[i], "refused: view changed (the server's clients changed since the view was shown)");
      } else {
        refuse(groups[i], "refused: the view could not be checked: " + servers_[i].freshness.last_error);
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

  // Each server's delete, then its read-back, one after the other on that
  // server; the servers in parallel.
  std::vector<Request> calls;
  std::vector<size_t> first;  // each passing server's delete in `calls`
  for (size_t i : passing) {
    first.push_back(calls.size());
    std::vector<std::string> ids;
    for (size_t k : groups[i]) ids.push_back(request.items[k].id);
    const std::string array = IdArray(ids);
    Request del;
    del.server = i;
    del.post = true;
    del.once = true;
    del.target = "/webapi/entry.cgi";
    del.body = "api=VORN.QEL.Server.Pair&version=1&method=delete&id_type=" +
               UrlEncode(shares ? "sync_share" : "client") + "&id=" + UrlEncode(array);
    del.token = servers_[i].entry.token;
    del.headers.push_back("X-Request-Id: " + RequestId());
    calls.push_back(del);
    if (shares) {
      calls.push_back(ListRequest(i, ""));
    } else {
      Request get;
      get.server = i;
      get.target = "/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=get&id=" + UrlEncode(array);
      get.token = servers_[i].entry.read_token;
      calls.push_back(get);
    }
  }
  const Clock::time_point started = Clock::now();
  const std::vector<Response> answers = fanout_.Run(calls);
  const Clock::time_point ended = now + (Clock::now() - started);
  for (size_t n = 0; n < passing.size(); ++n) {
    const size_t i = passing[n];
    const Response& del = answers[first[n]];
    const Response& back = answers[first[n] + 1];
    std::string reason;
    const DeleteEnd end = JudgeDelete(del, &reason);
    std::shared_ptr<const ClientRecords> shown;
    bool read_back_ok = false;
    std::string back_error;
    if (shares) {
      read_back_ok = TakeList(i, back, ended) == Result::kFull;
      if (read_back_ok) shown = servers_[i].records;
      back_error = servers_[i].freshness.last_error;
    } else if (back.answered() && back.http == 200) {
      // "get" answers the clients of the ids that still have a shared folder.
      const std::string wrapped = back.body;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      Json::Value root;
      std::string why;
      if (reader->parse(wrapped.data(), wrapped.data() + wrapped.size(), &root, &why) && root["success"].asBool() &&
          root["data"]["clients"].isArray()) {
        read_back_ok = true;
        auto got = std::make_shared<ClientRecords>();
        for (const Json::Value& c : root["data"]["clients"]) got->Add(VORN::RestoreStrayBytes(c["id"].asString()), "", {});
        shown = std::move(got);
      } else {
        back_error = "the read-back's answer is not the API's";
      }
    } else {
      back_error = back.answered() ? "the read-back answered HTTP " + std::to_string(back.http) : back.error;
    }
    const auto names = shown ? shown->Names(shares) : std::unordered_set<std::string_view>();
    std::unordered_set<std::string_view> released;
    for (size_t k : groups[i]) {
      const bool present = read_back_ok && names.count(request.items[k].id) > 0;
      outcomes[k].outcome = Classify(end, read_back_ok, present);
      if (outcomes[k].outcome == Outcome::kReleased) released.insert(request.items[k].id);
      switch (outcomes[k].outcome) {
        case Outcome::kFailed: outcomes[k].reason = reason; break;
        case Outcome::kUnknown:
          outcomes[k].reason = (end == DeleteEnd::kMayHaveRun ? reason + "; " : std::string()) +
                               "the read-back failed: " + back_error;
          break;
        case Outcome::kStillPaired:
          outcomes[k].reason = end == DeleteEnd::kDone ? "the server still shows it after the delete" : reason;
          break;
        default: break;
      }
    }
    // The console's copy shows the clients released at once (a share's
    // read-back was the whole list already); the next round, due now,
    // fetches the server's own list in full.
    Server& s = servers_[i];
    if (!shares && s.records && !released.empty()) {
      auto kept = std::make_shared<ClientRecords>(s.records->Without(released));
      s.digest = kept->Digest();
      s.records = std::move(kept);
    }
    if (!shares) s.etag.clear();
    s.freshness.next_attempt = now;
  }
  return outcomes;
}

}  // namespace vorn::fleet
