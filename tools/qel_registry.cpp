// qel-registry: the operator's view of the pairing registry. Shows the
// pairings as the module's methods see them, checks the file's text form,
// and pairs a client as the product's pairing service does (for trying
// things out), taking the registry lock for every write.
#include <quor/quor.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "display.h"
#include "registry/registry.h"
#include "registry_json.h"
#include "registry_view.h"
#include "registry_writer.h"

namespace {

// The fourth argument of semctl, which Linux leaves to the caller to define. Lock uses only buf,
// for both IPC_STAT and IPC_SET.
union semun_arg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

namespace reg = VORN_QEL::registry;
using namespace vorn::tool;

constexpr int kFailure = 1;
using vorn::cli::kUsage;

void Out(const std::string& text) { std::fputs(text.c_str(), stdout); }
// Adds the prefix and the newline itself, unlike Out, whose callers end their own lines, and gives
// kFailure so that a caller can report and return in one statement.
int Error(const std::string& text) {
  std::fprintf(stderr, "qel-registry: %s\n", text.c_str());
  return kFailure;
}

// The directory that holds `path` ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/reg" has its slash at 0, where substr(0, 0) would give an empty path, so the root is named
  // outright; "/etc/reg" gives "/etc".
  return slash == 0 ? "/" : path.substr(0, slash);
}

int Show(const std::string& path, bool json) {
  struct stat st;
  // Only ENOENT is settled here. Any other stat failure goes on to LoadSections, which gives the
  // errno value of its own failing call.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // A missing file is an empty registry; a missing directory is a
    // mistyped path, not a registry with nothing in it.
    const std::string dir = DirectoryOf(path);
    if (::stat(dir.c_str(), &st) != 0) {
      return Error("cannot read " + Printable(path) + ": the directory " + Printable(dir) + " does not exist");
    }
    Out(json ? JsonText(PairingsDocument(path, false, Pairings{}))
             : "no registry at " + Printable(path) + " (nothing is paired)\n");
    return 0;
  }
  std::vector<Section> sections;
  if (int err = LoadSections(path, &sections)) {
    Error(ErrorText("cannot read " + Printable(path), err));
    if (err == EBADMSG) Error("qel-registry check --registry PATH shows the first malformed line");
    return kFailure;
  }
  const Pairings p = FindPairings(sections);
  if (json) {
    Out(JsonText(PairingsDocument(path, true, p)));
    return 0;
  }
  std::string out = "registry: " + Printable(path) + "\nlayout: ";
  if (p.layout == reg::Layout::kOlder) {
    out += "older single-client (clientID " + Cell(p.single_id) + ", serverName " + Cell(p.single_name) + ")\n";
  } else {
    // Without a PairedClientInfo section FindPairings leaves the layout at its multi-source
    // default, so the text says which of the two cases it is.
    out += p.has_layout_section ? "multi-source\n" : "multi-source (no PairedClientInfo section)\n";
  }
  if (p.clients.empty()) {
    out += "no paired clients\n";
  } else {
    std::vector<std::vector<std::string>> rows{{"CLIENT", "NAME", "SHARES"}};
    // The dash for an unnamed client is written bare, while a client really named "-" goes through
    // Cell and comes out in quotes, so the two rows differ.
    for (const reg::PairedClient& c : p.clients)
      rows.push_back({Cell(c.id), c.named ? Cell(c.name) : "-", CellList(c.shares.Names())});
    out += Table(rows);
  }
  if (!p.free_shares.empty()) out += "shares of no client: " + CellList(p.free_shares) + "\n";
  if (!p.idle_clients.empty()) out += "client sections without shares: " + CellList(p.idle_clients) + "\n";
  Out(out);
  return 0;
}

int Check(const std::string& path) {
  int line = 0;
  char reason[512];
  const int n = QUORFileCheck(path.c_str(), &line, reason, sizeof reason);
  if (n >= 0) {
    Out("ok: " + std::to_string(n) + (n == 1 ? " section\n" : " sections\n"));
    return 0;
  }
  // A malformed line needs both EBADMSG and a positive line number; it is the answer asked for and
  // goes to stdout. Everything else is a failure to read and goes to stderr. Both end with status
  // 1.
  if (errno != EBADMSG || line <= 0) return Error(ErrorText("cannot read " + Printable(path), errno));
  Out(Printable(path) + ":" + std::to_string(line) + ": " + Printable(reason) + "\n");
  return kFailure;
}

int Add(const std::string& path, PairingRequest request) {
  std::vector<std::string> unique;
  // Keeps the first of equal names in the order given: A, B, A becomes A, B. A repeated share
  // would otherwise put the same section twice into the one write of AddPairing.
  for (std::string& s : request.shares) {
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(std::move(s));
  }
  request.shares = std::move(unique);
  const PairingResult r = AddPairing(path, request);
  for (const std::string& e : r.errors) Error(e);
  for (const std::string& n : r.notes) Out("note: " + n + "\n");
  if (r.status == 0) {
    Out("paired client " + Cell(request.client) + " (" + Cell(request.name) + ") with " +
        CellList(request.shares) + (request.single_client ? " in the older single-client layout\n" : "\n"));
  }
  return r.status;
}

// The registry lock's set as its programs make it: root's, mode 0666. Run as
// root at boot (the package's vorn-webapi-lock.service), before any other
// user can make the set first with an owner and a mode of its own; a set
// that is there already is given back to root with that mode.
int Lock() {
  const key_t key = reg::kLockKey;
  const std::string name = "the registry lock (key " + std::to_string(key) + ")";
  // With flags 0 semget only looks for the set and makes none, so a missing one is told apart from
  // one that needs its owner or mode corrected.
  int id = semget(key, 1, 0);
  if (id < 0) {
    const int sem = QUORSemOpen(key);  // makes it, free
    if (sem < 0) {
      Error("cannot make " + name + ": " + std::strerror(errno));
      return 1;
    }
    QUORSemClose(sem);
    // Asked again so that both ways go on with an id from semget. A failure here is caught by the
    // id < 0 test below, before semctl is called.
    id = semget(key, 1, 0);
  }
  semid_ds ds{};
  semun_arg arg;
  arg.buf = &ds;
  if (id < 0 || semctl(id, 0, IPC_STAT, arg) != 0) {
    Error("cannot look at " + name + ": " + std::strerror(errno));
    return 1;
  }
  // The mode field can carry bits beyond the permissions; only those nine are compared with 0666
  // and shown.
  const unsigned mode = ds.sem_perm.mode & 0777;
  char was[64];
  std::snprintf(was, sizeof was, "uid %u, gid %u, mode %04o", static_cast<unsigned>(ds.sem_perm.uid),
                static_cast<unsigned>(ds.sem_perm.gid), mode);
  std::string changed;
  // A set already in order is left alone, so a repeated run needs no right to change it. IPC_SET
  // takes the owner, the group and the permission bits from ds, to which arg.buf still points.
  if (ds.sem_perm.uid != 0 || ds.sem_perm.gid != 0 || mode != 0666) {
    ds.sem_perm.uid = 0;
    ds.sem_perm.gid = 0;
    ds.sem_perm.mode = 0666;
    if (semctl(id, 0, IPC_SET, arg) != 0) {
      Error(name + " is " + was + "; cannot give it to root: " + std::strerror(errno));
      return 1;
    }
    changed = std::string(" was ") + was;
  }
  // A set made but never freed (its maker did not go on) would keep every
  // opener waiting: freed now, as its maker would have.
  if (ds.sem_otime == 0) {
    // Adds 1 to semaphore 0. Without SEM_UNDO the kernel does not take it back when this process
    // exits. The call also sets sem_otime, so a later run finds it nonzero and does not add a
    // second 1.
    struct sembuf free_it = {0, 1, 0};
    if (semop(id, &free_it, 1) != 0) {
      Error("cannot free " + name + ": " + std::strerror(errno));
      return 1;
    }
    changed += changed.empty() ? " was never freed" : ", never freed";
  }
  // A set of uid 1000, gid 1000 and mode 0600 that was never freed reads "key N was uid 1000, gid
  // 1000, mode 0600, never freed; now root's, mode 0666, free". An empty `changed` means that
  // nothing had to be done.
  Out("registry lock: key " + std::to_string(key) +
      (changed.empty() ? ", root's, mode 0666\n" : changed + "; now root's, mode 0666, free\n"));
  return 0;
}

// capture_default_str takes the default from the string as it is at this call, so *path must be
// set before. The commands share one string, since only one of them runs.
CLI::Option* AddRegistryOption(CLI::App* command, std::string* path) {
  return command->add_option("--registry", *path, "The registry file")->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qel-registry: show, check and fill the pairing registry (" + std::string(reg::kPath) + ").",
               "qel-registry"};
  vorn::cli::AddVersion(app);
  app.require_subcommand(1);
  app.footer("Exit status: 0 success, 1 failure (or a malformed file for check), 2 usage error.");
  std::string path = reg::kPath;
  // The subcommand callbacks only store their work here, and it runs after Parse has returned, so
  // a command line that fails to parse touches no registry. The stored lambdas refer to locals of
  // main, which are still alive then.
  std::function<int()> run;

  CLI::App* show = app.add_subcommand(
      "show", "Show the paired clients (identifier, name, shares) as the web API's get and list see them, "
              "the shares of no client and the registry's layout");
  AddRegistryOption(show, &path);
  bool json = false;
  show->add_flag("--json", json,
                 "Print one JSON document instead: the records the web API's list answers (with\n"
                 "sync_shares), the paired clients without a name, the shares of no client and the layout");
  show->callback([&] { run = [&] { return Show(path, json); }; });

  CLI::App* check = app.add_subcommand(
      "check", "Check the registry's text form: \"ok: N sections\", or FILE:LINE: REASON for the first "
               "malformed line (exit status 1)");
  AddRegistryOption(check, &path);
  check->callback([&] { run = [&] { return Check(path); }; });

  PairingRequest request;
  CLI::App* add = app.add_subcommand(
      "add", "Pair a client with shares as the pairing service does, under the registry lock "
             "(creates the registry in the multi-source layout when missing)");
  AddRegistryOption(add, &path);
  add->add_option("--client", request.client, "The client's identifier")->required()->check([](const std::string& s) {
    return s.empty() ? std::string("the identifier must not be empty") : std::string();
  });
  add->add_option("--name", request.name, "The client's name as users see it")->required();
  add->add_option("--share", request.shares, "A share the client synchronises (repeatable)")->required();
  add->add_flag("--force", request.force, "Take over shares paired to other clients");
  add->add_flag("--legacy", request.single_client,
                "Write the older single-client layout (the client in PairedClientInfo, no client section), "
                "for trying the module's conversion");
  add->callback([&] { run = [&] { return Add(path, request); }; });

  CLI::App* lock = app.add_subcommand(
      "lock", "Make the registry lock (a System V semaphore set) root's with mode 0666, as the registry's "
              "programs make it, creating it when missing; as root, at boot (vorn-webapi-lock.service)");
  lock->callback([&] { run = [] { return Lock(); }; });

  const std::string unpair =
      "Ending a pairing is the web API's \"delete\": "
      "vorn-webapi call VORN.QEL.Server.Pair 1 delete id=CLIENT id_type=client";
  const std::map<std::string, std::string> hints = {{"remove", unpair}, {"delete", unpair}, {"unpair", unpair}};
  // A result of 0 or more ends the program with that exit status; a negative one means that the
  // chosen command is still to be run.
  if (const int rc = vorn::cli::Parse(app, argc, argv, hints); rc >= 0) return rc;
  return run ? run() : kUsage;
}
