// The application as users start it, measured from outside: the real talvane-phone process
// (what scripts/run starts) on the virtual display this program runs on, with the private
// home, session bus and Secret Service of with-keyring.sh, against the peers fixture's
// Kamailio and baresip (scripts/measure-app starts them). alice's account is stored the way
// the settings window stores it. It reports:
//   1. launch to the first painted frame (median of APP_RUN_LAUNCHES launches, 5 unless set);
//   2. CPU over 60 s idle with alice registered, with the busiest threads and wake-ups;
//   3. resident memory after 1, 10 and 50 calls (SIPp as 300 answers, talks two seconds
//      and hangs up; each call is a tel: link handed to the running process; measured once
//      every pop-up so far has closed), the most it reached meanwhile (a call every few
//      seconds keeps five pop-ups open), where it lies (the main thread's heap, other
//      anonymous memory, mapped files), then after 50 calls more: what a call still adds
//      once that peak has been reached;
//   4. CPU over 60 s of a call to bob (baresip) with its pop-up shown;
//   5. with 100,000 history rows: launch to the first painted frame, then the UI thread's
//      latency per keystroke typed into the search field with real X input (XTest): the
//      time until the UI thread answers a _NET_WM_PING sent right after the key, and the
//      longest such answer over the 400 ms after it.
// Environment: APP_RUN_IDLE_SECONDS (60), APP_RUN_CALL_SECONDS (60), APP_RUN_CALLS (50),
// APP_RUN_MORE_CALLS (as many again; 0 leaves the second round out), APP_RUN_LAUNCHES (5),
// APP_RUN_PHONE (another talvane-phone to measure), APP_RUN_CODECS (the codecs alice offers, in
// order; unset: the application's default order), APP_RUN_PHASES (some of
// "launch,session,call,search"; "call" alone registers and measures the call to bob without the
// idle and memory parts), QT_QUICK_BACKEND passes through to the application (unset: it picks).
// The engine's own headers first: Qt's keyword macros would bend them.
#include "peer_driver.hpp"
#include "sipp_process.hpp"

#include "settings/store/files.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/application.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QSettings>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

// The program measured: this build's talvane-phone, or another copy of it (APP_RUN_PHONE) to
// compare two builds in the same conditions.
const char* phonePath() {
    const char* other = std::getenv("APP_RUN_PHONE");
    return other && *other ? other : TALVANE_PHONE_PATH;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done, std::chrono::milliseconds step = 20ms) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string userLocations() {
    std::string error;
    auto out = kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.dump"}, 5s, error);
    return out ? *out : "kamcmd failed: " + error;
}
bool aliceBound() { return userLocations().find("sip:alice@") != std::string::npos; }
void forgetAlice() {
    std::string error;
    (void)kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.rm", "location", "alice"}, 5s, error);
}

// One talvane-phone process, its standard output and error in `log`; always reaped.
class Phone {
public:
    Phone(const std::vector<std::string>& args, const std::string& log) : log_(log) {
        std::vector<std::string> argv{phonePath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        started_ = Clock::now();
        if (::posix_spawn(&pid_, raw[0], &files, nullptr, raw.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&files);
    }
    ~Phone() { stop(); }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    std::string log() const { return readFile(log_); }
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        exited_ = true;
        return false;
    }
    // Waits for the process's end; true when it ended within `limit`.
    bool exit(std::chrono::milliseconds limit) {
        if (pid_ <= 0 || exited_) return true;
        int status = 0;
        if (!within(limit, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return false;
        exited_ = true;
        return true;
    }
    // SIGTERM, 5 s, then SIGKILL to this PID.
    void stop() {
        if (pid_ <= 0 || exited_) return;
        ::kill(pid_, SIGTERM);
        if (exit(5s)) return;
        ::kill(pid_, SIGKILL);
        (void)exit(5s);
    }
    // Waits until the log holds `what` more than `seen` times; the moment it was noticed.
    std::optional<Clock::time_point> waitLog(const std::string& what, std::size_t seen, std::chrono::milliseconds limit) {
        if (!within(limit, [&] { return count(log(), what) > seen || !running(); }, 2ms)) return std::nullopt;
        if (count(log(), what) <= seen) return std::nullopt;
        return Clock::now();
    }

private:
    std::string log_;
    pid_t pid_ = 0;
    bool exited_ = false;
    Clock::time_point started_;
};

// The process's CPU time (all threads) in seconds, per thread by name, and its wake-ups.
struct CpuSample {
    double seconds = 0;
    std::map<std::string, double> threads;  // name -> seconds
    long switches = 0;                      // context switches of all threads
};

CpuSample sampleCpu(pid_t pid) {
    CpuSample s;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string stat = readFile(entry.path().string() + "/stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // Threads that kept the process's name are told apart by their id.
        std::string name = stat.substr(open + 1, close - open - 1) + "/" + entry.path().filename().string();
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        if (fields.size() < 13) continue;
        const double cpu = (std::stod(fields[11]) + std::stod(fields[12])) / tick;  // utime, stime
        s.seconds += cpu;
        s.threads[name] += cpu;
        std::istringstream status(readFile(entry.path().string() + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                s.switches += std::stol(line.substr(line.find(':') + 1));
    }
    return s;
}

// The UI thread's CPU seconds in a sample (the thread whose id is the process's).
double uiSeconds(const CpuSample& s, pid_t pid) {
    const std::string suffix = "/" + std::to_string(pid);
    for (const auto& [name, seconds] : s.threads)
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) return seconds;
    return 0;
}

// CPU time of one thread in ms, to the nanosecond the scheduler counts (schedstat).
double threadCpuMs(pid_t pid, pid_t tid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat"));
    double ns = 0;
    in >> ns;
    return ns / 1e6;
}

long rssKiB(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Where the resident memory lies, in KiB: the main thread's heap (the brk heap, "[heap]" in
// smaps), other anonymous mappings (the other threads' malloc arenas, large blocks malloc
// maps on their own, thread stacks, the script engine's own pages), and mapped files
// (libraries, fonts, the QML cache); with the number of threads.
struct MemoryParts {
    long heap = 0, anonymous = 0, files = 0;
    int threads = 0;
};

MemoryParts memoryParts(pid_t pid) {
    MemoryParts parts;
    std::istringstream maps(readFile("/proc/" + std::to_string(pid) + "/smaps"));
    enum { heap, anonymous, file } kind = anonymous;
    for (std::string line; std::getline(maps, line);) {
        // A mapping's line starts with its address range ("55d0c000-55d2e000 rw-p ..."), a
        // field's with its name ("Rss:").
        const std::string first = line.substr(0, line.find(' '));
        if (first.find('-') != std::string::npos && first.find_first_not_of("0123456789abcdef-") == std::string::npos) {
            // address perms offset dev inode [path]
            std::istringstream fields(line);
            std::string address, perms, offset, dev, inode, path;
            fields >> address >> perms >> offset >> dev >> inode;
            std::getline(fields, path);
            path.erase(0, std::min(path.find_first_not_of(' '), path.size()));
            kind = path == "[heap]" ? heap : inode != "0" ? file : anonymous;
        } else if (line.rfind("Rss:", 0) == 0) {
            const long kib = std::stol(line.substr(4));
            (kind == heap ? parts.heap : kind == file ? parts.files : parts.anonymous) += kib;
        }
    }
    std::error_code ec;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        ++parts.threads;
    return parts;
}

std::string describe(const MemoryParts& p) {
    char line[160];
    std::snprintf(line, sizeof line, "heap %ld, other anonymous %ld, files %ld KiB, %d threads", p.heap, p.anonymous,
                  p.files, p.threads);
    return line;
}

// CPU as a percent of one core over `seconds`, then the three busiest threads and wake-ups.
std::string cpuOver(pid_t pid, int seconds) {
    const CpuSample before = sampleCpu(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const CpuSample after = sampleCpu(pid);
    const double wall = ms(Clock::now() - t0) / 1000.0;
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [name, cpu] : after.threads) {
        const auto it = before.threads.find(name);
        busiest.emplace_back(cpu - (it == before.threads.end() ? 0 : it->second), name);
    }
    std::sort(busiest.rbegin(), busiest.rend());
    char line[512];
    std::snprintf(line, sizeof line, "CPU %.2f %% of one core over %.0f s, %.0f wake-ups/s; busiest threads:",
                  100.0 * (after.seconds - before.seconds) / wall, wall, double(after.switches - before.switches) / wall);
    std::string out = line;
    for (std::size_t i = 0; i < busiest.size() && i < 4; ++i) {
        std::snprintf(line, sizeof line, " %s %.2f %%", busiest[i].second.c_str(), 100.0 * busiest[i].first / wall);
        out += line;
    }
    // Every thread that used any, so the share of each layer (UI, engine events, the host's
    // loop, media, audio device) can be told apart.
    out += "\n  per thread:";
    for (const auto& [cpu, name] : busiest) {
        if (cpu <= 0) break;
        std::snprintf(line, sizeof line, " %s %.2f %%", name.c_str(), 100.0 * cpu / wall);
        out += line;
    }
    return out;
}

std::string renderer(const std::string& log) {
    const std::string key = "[App] Scene graph: ";
    const auto at = log.rfind(key);
    if (at == std::string::npos) return "not reported";
    return log.substr(at + key.size(), log.find('\n', at) - at - key.size());
}

// The codec of the call that started last, as its media's log line names it.
std::string callCodec(const std::string& log) {
    const std::string key = " codec=";
    const auto at = log.rfind(key);
    if (at == std::string::npos) return "codec not logged";
    const auto end = log.find_first_of(" \n", at + key.size());
    return log.substr(at + 1, end - at - 1);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- the X side: finding the main window, real input and the UI thread's answer

class X {
public:
    X() : dpy_(XOpenDisplay(nullptr)) {
        if (!dpy_) return;
        root_ = DefaultRootWindow(dpy_);
        // The application answers a ping on the root window with this mask (StructureNotify).
        XSelectInput(dpy_, root_, SubstructureNotifyMask | StructureNotifyMask);
        protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
        pidAtom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
        int a, b, c, d;
        xtest_ = XTestQueryExtension(dpy_, &a, &b, &c, &d);
    }
    ~X() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool usable() const { return dpy_ && xtest_; }

    // The process's viewable top-level window whose title starts with "Talvane Phone".
    Window mainWindow(pid_t pid) {
        Window r, parent, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (!XQueryTree(dpy_, root_, &r, &parent, &children, &n)) return 0;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(dpy_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* data = nullptr;
            long owner = 0;
            if (XGetWindowProperty(dpy_, children[i], pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                   &data) == Success && data) {
                if (items == 1) owner = *reinterpret_cast<long*>(data);
                XFree(data);
            }
            if (owner != pid) continue;
            char* name = nullptr;
            if (XFetchName(dpy_, children[i], &name) && name) {
                if (std::string(name).rfind("Talvane Phone", 0) == 0) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    void click(Window w, int x, int y) {
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, root_, x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(dpy_, -1, rx, ry, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        XFlush(dpy_);
    }
    void key(const char* keysym) {
        const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysym));
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        XFlush(dpy_);
    }
    // Sends _NET_WM_PING to `w` and waits for the application's answer on the root window
    // (its GUI thread answers it in turn with the events before it); none after `limit`.
    std::optional<Clock::duration> ping(Window w, std::chrono::milliseconds limit) {
        const long serial = ++serial_;
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = protocols_;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(ping_);
        ev.xclient.data.l[1] = serial;
        ev.xclient.data.l[2] = long(w);
        const auto sent = Clock::now();
        XSendEvent(dpy_, w, False, NoEventMask, &ev);
        XFlush(dpy_);
        const auto until = sent + limit;
        while (Clock::now() < until) {
            while (XPending(dpy_)) {
                XEvent in;
                XNextEvent(dpy_, &in);
                if (in.type == ClientMessage && in.xclient.message_type == protocols_ && long(in.xclient.data.l[0]) == long(ping_) &&
                    in.xclient.data.l[1] == serial)
                    return Clock::now() - sent;
            }
            std::this_thread::sleep_for(200us);
        }
        return std::nullopt;
    }

private:
    Display* dpy_;
    Window root_ = 0;
    Atom protocols_ = 0, ping_ = 0, pidAtom_ = 0;
    bool xtest_ = false;
    long serial_ = 0;
};

// ---- the profile

int fail(const std::string& why) {
    std::fprintf(stderr, "app_run: %s\n", why.c_str());
    return 1;
}

void storeAlice() {
    SettingsManager store;
    for (const auto& old : store.accounts()) store.deleteAccount(old);
    SIPAccount alice;
    alice.name = QStringLiteral("Alice");
    alice.username = QStringLiteral("alice");
    alice.password = SecretText::fromUtf8("alicepw");
    alice.domain = QStringLiteral("127.0.0.1");
    alice.port = 25060;
    alice.transport = TransportType::udp;
    store.addAccount(alice);
    // APP_RUN_CODECS ("pcmu", "opus,pcmu"...) offers those codecs alone, in that order.
    if (const char* codecs = std::getenv("APP_RUN_CODECS"); codecs && *codecs) {
        AudioSettings audio = store.audioSettings();
        audio.preferredCodecs = QString::fromUtf8(codecs).split(QLatin1Char(','), Qt::SkipEmptyParts);
        store.setAudioSettings(audio);
        (void)store.saveSettings();
    }
    QSettings().setValue(QStringLiteral("tvp_dialURLsAtOnce"), true);
    QSettings().sync();
    QTest::qWait(1500);  // the password's write to the Secret Service completes
}

// `rows` history entries, newest first, as "history.json" holds them: random extensions and
// national numbers, every tenth with a name. Keys whose default the reader takes are left
// out, as a file written by hand or by an older version may have them; the whole stays
// under the store's 16 MB cap.
bool writeHistory(int rows) {
    std::mt19937 random(83);
    QJsonArray entries;
    // Seconds since 2001-01-01 UTC, the file's time base.
    double when = double(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).secsTo(QDateTime::currentDateTimeUtc()));
    for (int i = 0; i < rows; ++i) {
        QJsonObject e;
        e.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        e.insert(QStringLiteral("remoteAddress"),
                 i % 3 ? QString::number(20000000 + random() % 79999999) : QString::number(100 + random() % 900));
        if (i % 10 == 0) e.insert(QStringLiteral("displayName"), QStringLiteral("Caller %1").arg(random() % 5000));
        if (i % 2) e.insert(QStringLiteral("direction"), QStringLiteral("incoming"));
        when -= double(60 + random() % 600);
        e.insert(QStringLiteral("timestamp"), when);
        e.insert(QStringLiteral("duration"), i % 4 ? double(random() % 600) : 0.0);
        entries.append(e);
    }
    const QString folder = appfiles::applicationFolder();
    if (!appfiles::ensurePrivateFolder(folder)) return false;
    QFile file(folder + QStringLiteral("/history.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const QByteArray bytes = QJsonDocument(entries).toJson(QJsonDocument::Compact);
    std::printf("  history.json: %d rows, %.1f MB\n", rows, double(bytes.size()) / 1e6);
    return file.write(bytes) == bytes.size();
}

// Launch to the first painted frame, in ms; none when no frame came within 20 s.
std::optional<double> firstFrame(Phone& phone) {
    const auto at = phone.waitLog("[App] First frame painted", 0, 20s);
    if (!at) return std::nullopt;
    return ms(*at - phone.started());
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication qt(argc, argv);
    Application::nameProcess();
    if (!peersRun()) return fail("KELVOR_PEERS_RUN is not set (scripts/measure-app starts the peers)");
    if (userLocations().find("kamcmd failed") != std::string::npos) return fail(userLocations());
    X x;
    if (!x.usable()) return fail("no X display with XTest (run under xvfb-run)");
    const std::string work = QDir::tempPath().toStdString() + "/app_run." + std::to_string(::getpid());
    std::filesystem::create_directories(work);
    const int launches = envInt("APP_RUN_LAUNCHES", 5);
    const int idleSeconds = envInt("APP_RUN_IDLE_SECONDS", 60);
    const int callSeconds = envInt("APP_RUN_CALL_SECONDS", 60);
    const int calls = envInt("APP_RUN_CALLS", 50);
    const int moreCalls = envInt("APP_RUN_MORE_CALLS", calls);
    // APP_RUN_PHASES picks some of "launch,session,call,search" ("launch,session,search" unless set;
    // "session" includes the call).
    const std::string phases = std::getenv("APP_RUN_PHASES") ? std::getenv("APP_RUN_PHASES") : "launch,session,search";
    const auto phase = [&](const char* name) { return phases.find(name) != std::string::npos; };

    std::printf("Talvane Phone as scripts/run starts it (%s); %ld cores, load average %s",
                phonePath(), ::sysconf(_SC_NPROCESSORS_ONLN), readFile("/proc/loadavg").c_str());
    const char* backend = std::getenv("QT_QUICK_BACKEND");
    std::printf("QT_QUICK_BACKEND: %s\n", backend && *backend ? backend : "unset (the application chooses)");
    storeAlice();

    // 1. Launch to the first painted frame.
    if (phase("launch")) {
    std::vector<double> frames, cpu;
    std::string scene;
    for (int i = 0; i < launches; ++i) {
        Phone phone({}, work + "/launch" + std::to_string(i) + ".log");
        if (const auto t = firstFrame(phone)) {
            frames.push_back(*t);
            cpu.push_back(sampleCpu(phone.pid()).seconds * 1000.0);
        }
        scene = renderer(phone.log());
        phone.stop();
        forgetAlice();
    }
    std::printf("renderer: %s\n", scene.c_str());
    if (frames.empty()) return fail("no launch painted a frame within 20 s");
    std::printf("launch -> first painted frame: median %.0f ms (min %.0f, max %.0f, %zu launches; goal < 1000)\n",
                median(frames), *std::min_element(frames.begin(), frames.end()),
                *std::max_element(frames.begin(), frames.end()), frames.size());
    std::printf("  CPU time the process had used by its first frame: median %.0f ms (as the machine's load does not "
                "stretch it)\n", median(cpu));

    }

    // 2. Idle with one registered account.
    if (phase("session") || phase("call")) {
        Phone phone({}, work + "/session.log");
        if (!within(20s, aliceBound)) return fail("alice did not register: " + userLocations());
        std::this_thread::sleep_for(5s);
        if (phase("session")) {
        std::printf("idle, alice registered, RSS %ld KiB: %s (goal < 0.5 %%)\n", rssKiB(phone.pid()),
                    cpuOver(phone.pid(), idleSeconds).c_str());

        // 3. Memory over short calls to SIPp (300), each from a tel: link.
        const auto sippPort = kelvor::interop::free_udp_port();
        const auto media = kelvor::interop::free_udp_port_pair();
        if (!sippPort || !media || !kelvor::interop::SippProcess::installed()) return fail("no SIPp or no free ports");
        const auto sippArgs = [&](std::vector<std::string> head) {
            head.insert(head.end(), {"-nostdin", "-i", "127.0.0.1", "-p", std::to_string(*sippPort), "-mp",
                                     std::to_string(*media), "-trace_err", "-error_file", "errors.log"});
            return head;
        };
        std::string error;
        {
            auto reg = kelvor::interop::SippProcess::start(
                sippArgs({"127.0.0.1:25060", "-sf", std::string(KELVOR_UA_SIPP) + "/register.xml", "-s", "300", "-au",
                          "300", "-ap", "pw300", "-key", "expires", "600", "-m", "1", "-timeout", "10s", "-timeout_error"}),
                error);
            if (!reg || !within(12s, [&] { return reg->poll_exit().has_value(); }) || reg->poll_exit() != 0)
                return fail("SIPp could not register 300: " + (reg ? reg->report() : error));
        }
        auto far = kelvor::interop::SippProcess::start(
            sippArgs({"-sf", std::string(APP_RUN_SIPP) + "/answer_then_bye.xml", "-s", "300", "-m",
                      std::to_string(calls + moreCalls)}),
            error);
        if (!far) return fail("SIPp did not start: " + error);
        const long before = rssKiB(phone.pid());
        long afterOne = -1, afterTen = -1, peak = 0;
        MemoryParts partsAfterOne, partsAfterTen;
        // A pop-up closes when its countdown ends or when a sixth one pushes it out.
        const std::string closed = "[Popup] Closed window for call";
        // `n` more calls, one after the other; then every pop-up has closed.
        const auto callRound = [&](int first, int n) -> std::optional<std::string> {
            for (int i = first; i < first + n; ++i) {
                const std::size_t ended = count(phone.log(), "[Popup] Starting auto-close countdown");
                Phone link({"tel:300"}, work + "/links.log");
                if (!link.exit(10s)) return "a tel: link was not handed over";
                if (!phone.waitLog("[Popup] Starting auto-close countdown", ended, 20s))
                    return "call " + std::to_string(i + 1) + " to 300 did not end\n" + far->report();
                peak = std::max(peak, rssKiB(phone.pid()));
                if (i == 0 || i == 9) {
                    // Every pop-up so far has closed, a few seconds ago.
                    if (!phone.waitLog(closed, std::size_t(i), 60s)) return "the first calls' pop-ups did not close";
                    std::this_thread::sleep_for(3s);
                    (i == 0 ? afterOne : afterTen) = rssKiB(phone.pid());
                    (i == 0 ? partsAfterOne : partsAfterTen) = memoryParts(phone.pid());
                }
            }
            if (!phone.waitLog(closed, std::size_t(first + n - 1), 60s)) return "not every pop-up closed";
            std::this_thread::sleep_for(3s);
            return std::nullopt;
        };
        if (const auto error = callRound(0, calls)) return fail(*error);
        const long afterAll = rssKiB(phone.pid());
        const MemoryParts partsAfterAll = memoryParts(phone.pid());
        std::printf("RSS before calls %ld KiB, after 1 call %ld KiB, after 10 calls %ld KiB, after %d calls %ld KiB: "
                    "%+.1f MB from 1 to %d (goal: within 10 MB)\n",
                    before, afterOne, afterTen, calls, afterAll, double(afterAll - afterOne) / 1024.0, calls);
        std::printf("  most while the calls' pop-ups were open: %ld KiB\n  after 1 call: %s\n  after 10 calls: %s\n"
                    "  after %d calls: %s\n",
                    peak, describe(partsAfterOne).c_str(), describe(partsAfterTen).c_str(), calls,
                    describe(partsAfterAll).c_str());
        if (moreCalls > 0) {
            if (const auto error = callRound(calls, moreCalls)) return fail(*error);
            const long afterMore = rssKiB(phone.pid());
            std::printf("  after %d calls %ld KiB: %+.1f MB from %d to %d, %.0f KiB a call once the pop-ups' peak was "
                        "reached (most meanwhile %ld KiB)\n",
                        calls + moreCalls, afterMore, double(afterMore - afterAll) / 1024.0, calls, calls + moreCalls,
                        double(afterMore - afterAll) / moreCalls, peak);
            std::printf("  after %d calls: %s\n", calls + moreCalls, describe(memoryParts(phone.pid())).c_str());
        }
        far->kill_now();
        // A call's transactions outlive it by 32 s in the engine: what is left after that.
        std::this_thread::sleep_for(35s);
        std::printf("  RSS 35 s later (the last calls' transactions gone): %ld KiB, %+.1f MB from 1 call\n", rssKiB(phone.pid()),
                    double(rssKiB(phone.pid()) - afterOne) / 1024.0);
        }

        // 4. A call to bob with its pop-up shown.
        const std::size_t connected = count(phone.log(), "[Popup] Call connected");
        // The call's start (the link handed over, the pop-up shown, the call answered) is
        // measured apart: its 3 s are left out of the steady call's figure.
        const CpuSample beforeLink = sampleCpu(phone.pid());
        const auto linked = Clock::now();
        {
            Phone link({"tel:201"}, work + "/links.log");
            if (!link.exit(10s)) return fail("the tel:201 link was not handed over");
        }
        std::this_thread::sleep_for(3s);
        const CpuSample started = sampleCpu(phone.pid());
        const double startSeconds = ms(Clock::now() - linked) / 1000.0;
        std::printf("call to bob starting (its first %.1f s): CPU %.1f %% of one core, UI thread %.1f %%\n", startSeconds,
                    100.0 * (started.seconds - beforeLink.seconds) / startSeconds,
                    100.0 * (uiSeconds(started, phone.pid()) - uiSeconds(beforeLink, phone.pid())) / startSeconds);
        std::printf("call to bob (baresip), %s, pop-up shown: %s (goal < 3 %%)\n", callCodec(phone.log()).c_str(),
                    cpuOver(phone.pid(), callSeconds).c_str());
        (void)connected;
        phone.stop();
        forgetAlice();
    }

    // 5. 100,000 history rows.
    if (phase("search")) {
        if (!writeHistory(100000)) return fail("could not write the history");
        Phone phone({}, work + "/history.log");
        const auto frame = firstFrame(phone);
        if (!frame) return fail("no frame with 100,000 history rows");
        std::printf("100,000 history rows: launch -> first painted frame %.0f ms\n", *frame);
        Window w = 0;
        within(10s, [&] { return (w = x.mainWindow(phone.pid())) != 0; });
        if (!w) return fail("the main window was not found on the display");
        // The History tab lists its first page of the whole history.
        const auto loaded = phone.waitLog("[Perf] historyFilter(50/100000)", 0, 30s);
        if (loaded) std::printf("  history rows listed %.0f ms after launch\n", ms(*loaded - phone.started()));
        std::this_thread::sleep_for(2s);
        // The dial field, which is also the search field: the header's second row.
        x.click(w, 150, 80);
        std::this_thread::sleep_for(500ms);
        std::vector<double> answers, stalls;
        const char* keys[] = {"2", "0", "1", "5", "BackSpace", "BackSpace", "BackSpace", "BackSpace"};
        const std::size_t filteredBefore = count(phone.log(), "[Perf] historyFilter");
        const double uiBefore = threadCpuMs(phone.pid(), phone.pid());
        for (int round = 0; round < 3; ++round) {
            for (const char* k : keys) {
                const auto t0 = Clock::now();
                x.key(k);
                const auto answer = x.ping(w, 30s);
                if (!answer) return fail("the UI thread did not answer within 30 s of a keystroke");
                const double first = ms(Clock::now() - t0);
                double worst = first;
                while (Clock::now() - t0 < 400ms) {
                    const auto t = Clock::now();
                    if (!x.ping(w, 5s)) return fail("the UI thread stopped answering");
                    worst = std::max(worst, ms(Clock::now() - t));
                    std::this_thread::sleep_for(5ms);
                }
                answers.push_back(first);
                stalls.push_back(worst);
                std::this_thread::sleep_for(200ms);
            }
        }
        const std::size_t filtered = count(phone.log(), "[Perf] historyFilter") - filteredBefore;
        // The UI thread's own CPU per keystroke (with the pings' answers): what the machine's
        // load does not stretch.
        const double uiPerKey = (threadCpuMs(phone.pid(), phone.pid()) - uiBefore) / double(answers.size());
        std::printf("  search keystroke -> UI thread free: median %.1f ms, max %.1f ms; longest UI stall within 400 ms "
                    "of a keystroke: median %.1f ms, max %.1f ms (%zu keystrokes, %zu searches run; goal < 50 ms)\n",
                    median(answers), *std::max_element(answers.begin(), answers.end()), median(stalls),
                    *std::max_element(stalls.begin(), stalls.end()), answers.size(), filtered);
        std::printf("  UI thread CPU per keystroke: %.1f ms\n", uiPerKey);
        std::printf("  RSS with 100,000 rows: %ld KiB\n", rssKiB(phone.pid()));
        phone.stop();
        forgetAlice();
    }
    std::printf("load average after: %s", readFile("/proc/loadavg").c_str());
    std::filesystem::remove_all(work);
    return 0;
}
