#pragma once
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoadDriver.h"

// What the drivers that measure the relay beside nginx share: the cores each side is pinned to,
// nginx started on a web root (one worker, sendfile, no access log), and the median of runs.

// Pins the calling thread (or, with a process id, that process) to the cores.
inline void Pin(const std::vector<int>& cores, pid_t process = 0) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores) {
    CPU_SET(core, &set);
  }
  ::sched_setaffinity(process, sizeof set, &set);
}

// The last core for the servers, the others (or the only one) for the clients.
inline std::vector<int> ServerCores() {
  return {static_cast<int>(std::thread::hardware_concurrency()) - 1};
}

inline std::vector<int> ClientCores() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> list;
  for (int core = 0; core < std::max(cores - 1, 1); ++core) {
    list.push_back(core);
  }
  return list;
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
                      << webRoot << ";\n" << serverLines << " }\n}\n";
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

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

