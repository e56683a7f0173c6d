// A stand-in for a game. It writes "launch-record.json" into its working
// folder (its arguments and the folder), then, when VORN_FAKE_GAME_WAIT is
// set, waits until a file "release" appears there (at most a minute), and
// writes "exited" there and exits with the code in VORN_FAKE_GAME_EXIT (0
// when unset).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  nlohmann::json rec;
  rec["cwd"] = fs::current_path().string();
  rec["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; i++) rec["args"].push_back(argv[i]);
  {
    std::ofstream f("launch-record.json.tmp");
    f << rec.dump();
  }
  fs::rename("launch-record.json.tmp", "launch-record.json");
  if (std::getenv("VORN_FAKE_GAME_WAIT")) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists("release") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::ofstream("exited") << "";
  const char* code = std::getenv("VORN_FAKE_GAME_EXIT");
  return code ? std::atoi(code) : 0;
}
