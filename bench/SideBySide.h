#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoadDriver.h"

// What the drivers that measure the relay beside nginx share: the cores each side is pinned to,
// nginx started on a web root (one worker, sendfile, no access log), the relay's server started
// from a build (ServingBenchServer) and wrk runs; a row is judged as FloorJudge.h says.

// Pins the calling thread (or, with a process id, that process) to the cores.
inline void Pin(const std::vector<int>& cores, pid_t process = 0) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores) {
    CPU_SET(core, &set);
  }
  ::sched_setaffinity(process, sizeof set, &set);
}

// Pins every thread of a process (its folder under /proc) to the cores.
inline void PinTasks(const std::string& process, const std::vector<int>& cores) {
  std::error_code error;
  for (const std::filesystem::directory_entry& task :
       std::filesystem::directory_iterator(process + "/task", error)) {
    Pin(cores, static_cast<pid_t>(std::atoi(task.path().filename().c_str())));
  }
}

// The servers take the last two cores, the load clients (wrk) the two before them, so that
// neither side waits for the other's core and the rest of the machine keeps its own; with fewer
// than four cores, the last core for the servers and the others (or the only one) for the clients.
inline std::vector<int> ServerCores() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores >= 4) {
    return {cores - 2, cores - 1};
  }
  return {std::max(cores - 1, 0)};
}

inline std::vector<int> ClientCores() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores >= 4) {
    return {cores - 4, cores - 3};
  }
  std::vector<int> list;
  for (int core = 0; core < std::max(cores - 1, 1); ++core) {
    list.push_back(core);
  }
  return list;
}

// The clients of the streams beside small answers (the mixed case): two cores of their own below
// the client cores where the machine has them, so that the small answers' client does not wait
// for the streams' one and the small answers' rate tells the servers apart; else the client cores.
inline std::vector<int> StreamClientCores() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores >= 6) {
    return {cores - 6, cores - 5};
  }
  return ClientCores();
}

// The rate on one connection hangs on which server core its one busy thread lands and where wrk's
// lands (a single stream's a quarter apart from one core to the other on some machines, whatever
// the server), so a case on one connection runs with the server's threads on one core and wrk on
// one, the same ones for every server.
inline std::vector<int> OneConnectionServerCores() { return {ServerCores().back()}; }
inline std::vector<int> OneConnectionClientCores() { return {ClientCores().back()}; }

// nginx's worker: the master's only child, once the master has made it (at most 5 s).
inline std::string NginxWorkerProcess(pid_t master) {
  pid_t worker = 0;
  for (int i = 0; i < 500 && worker == 0; ++i) {
    std::ifstream children("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) +
                           "/children");
    if (!(children >> worker)) {
      worker = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return "/proc/" + std::to_string(worker);
}

// nginx with one worker on the web root, started in the foreground as a child and pinned to the
// server cores; `serverLines` join its server block. -1 when it does not answer within 5 s.
inline pid_t StartNginx(const std::string& folder, const std::string& webRoot, std::uint16_t port,
                        const std::string& serverLines = "") {
  const std::string conf = folder + "/nginx.conf";
  std::ofstream(conf) << (::geteuid() == 0 ? "user root;\n" : "")
                      << "worker_processes 1;\ndaemon off;\npid " << folder << "/nginx.pid;\n"
                      << "error_log " << folder << "/error.log;\n"
                      << "events { worker_connections 4096; }\n"
                      << "http {\n access_log off;\n sendfile on;\n tcp_nodelay on;\n"
                      << " keepalive_requests 100000000;\n keepalive_timeout 60s;\n"
                      << " client_body_temp_path " << folder << "/body;\n"
                      << " proxy_temp_path " << folder << "/proxy;\n"
                      << " fastcgi_temp_path " << folder << "/fastcgi;\n"
                      << " uwsgi_temp_path " << folder << "/uwsgi;\n"
                      << " scgi_temp_path " << folder << "/scgi;\n"
                      << " server {\n  listen 127.0.0.1:" << port << " backlog=4096;\n  root "
                      << webRoot << ";\n"
                      << serverLines << " }\n}\n";
  const pid_t child = ::fork();
  if (child == 0) {
    Pin(ServerCores());
    ::execlp("nginx", "nginx", "-p", folder.c_str(), "-c", conf.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    try {
      ConnectFrom("127.0.0.2", port);
      return child;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return -1;
}

// The relay's server of one build (bench/ServingBenchServer.cpp) as a child pinned to the server
// cores: the web root's static files and, when `cacheFolder` is not empty, that folder's files
// cached. It stops (and cleans up) once the driver closes its input, or when the driver ends.
struct ServingBenchServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  int input = -1;  // the write end of the server's standard input

  // Closes the server's input and waits for it to end.
  void Stop() {
    if (pid > 0) {
      ::close(input);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Starts the executable and reads its port; pid -1 when it did not start or wrote no port (its
// error on stderr).
inline ServingBenchServer StartServingBenchServer(const std::string& executable,
                                                  const std::string& webRoot,
                                                  const std::string& cacheFolder = "") {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    Pin(ServerCores());
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    if (cacheFolder.empty()) {
      ::execl(executable.c_str(), executable.c_str(), webRoot.c_str(), nullptr);
    } else {
      ::execl(executable.c_str(), executable.c_str(), webRoot.c_str(), cacheFolder.c_str(),
              nullptr);
    }
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ServingBenchServer server{child, 0, input[1]};
  char line[16] = {};
  const ssize_t count = child > 0 ? ::read(output[0], line, sizeof line - 1) : -1;
  ::close(output[0]);
  server.port = count > 0 ? static_cast<std::uint16_t>(std::atoi(line)) : 0;
  if (server.port == 0) {
    server.Stop();
    return {};
  }
  return server;
}

// What one wrk run printed.
struct WrkFigures {
  double requestsPerSecond = 0;
  double megabytesPerSecond = 0;
  double p50Microseconds = 0;
  double p99Microseconds = 0;
  std::uint64_t requests = 0;
  bool failed = true;  // no figures, socket errors or answers other than 2xx
};

// One wrk run: `connections` kept connections (threads: one per client core, at most one per
// connection; the client cores unless `cores` names others) for `seconds` asking for `target` with
// the extra header lines, or, with a Lua script, for what the script asks (its arguments after
// "--"); with `latency` the percentiles too.
struct WrkLoad {
  std::string target;
  int connections = 1;
  int seconds = 1;
  bool latency = false;
  std::vector<std::string> headers;
  std::string script;
  std::string scriptArguments;
  std::vector<int> cores;
};

// "12.5MB" -> bytes (wrk's units are of 1,024); "1.23ms" -> microseconds.
inline double WrkScaled(const std::string& text, bool time) {
  std::size_t end = 0;
  const double value = std::stod(text, &end);
  const std::string unit = text.substr(end);
  if (time) {
    return unit == "s" ? value * 1e6 : unit == "ms" ? value * 1e3 : value;
  }
  const double k = 1024;
  return unit == "GB"   ? value * k * k * k
         : unit == "MB" ? value * k * k
         : unit == "KB" ? value * k
                        : value;
}

// Runs wrk (pinned to the client cores, or to the load's) against 127.0.0.1 at the port and reads
// its figures.
inline WrkFigures RunWrk(std::uint16_t port, const WrkLoad& load) {
  const std::vector<int> clientCores = load.cores.empty() ? ClientCores() : load.cores;
  const int threads =
      std::max(1, std::min<int>(load.connections, static_cast<int>(clientCores.size())));
  std::string cores;
  for (const int core : clientCores) {
    cores += (cores.empty() ? "" : ",") + std::to_string(core);
  }
  std::string command = "taskset -c " + cores + " wrk -t" + std::to_string(threads) + " -c" +
                        std::to_string(load.connections) + " -d" + std::to_string(load.seconds) +
                        "s --timeout 30s" + (load.latency ? " --latency" : "");
  for (const std::string& header : load.headers) {
    command += " -H '" + header + "'";
  }
  if (!load.script.empty()) {
    command += " -s " + load.script;
  }
  command += " http://127.0.0.1:" + std::to_string(port) + load.target;
  if (!load.script.empty()) {
    command += " -- " + load.scriptArguments;
  }
  command += " 2>&1";
  WrkFigures figures;
  FILE* output = ::popen(command.c_str(), "r");
  if (output == nullptr) {
    return figures;
  }
  char line[512];
  bool errors = false;
  bool sawRate = false;
  while (std::fgets(line, sizeof line, output) != nullptr) {
    const std::string text(line);
    char value[64];
    unsigned long long requests = 0;
    if (std::sscanf(line, " Requests/sec: %63s", value) == 1) {
      figures.requestsPerSecond = std::stod(value);
      sawRate = true;
    } else if (std::sscanf(line, " Transfer/sec: %63s", value) == 1) {
      figures.megabytesPerSecond = WrkScaled(value, false) / 1e6;
    } else if (std::sscanf(line, " 50%% %63s", value) == 1) {
      figures.p50Microseconds = WrkScaled(value, true);
    } else if (std::sscanf(line, " 99%% %63s", value) == 1) {
      figures.p99Microseconds = WrkScaled(value, true);
    } else if (std::sscanf(line, " %llu requests in", &requests) == 1) {
      figures.requests = requests;
    } else if (text.find("Non-2xx") != std::string::npos ||
               text.find("Socket errors") != std::string::npos) {
      errors = true;
      std::fprintf(stderr, "wrk: %s", line);
    }
  }
  figures.failed = ::pclose(output) != 0 || !sawRate || errors;
  return figures;
}
