// karvel-fake-extension <socket-path>
// karvel-fake-extension --cycle <seconds> <socket-path>
//
// Serves the events socket like the CODESYS runtime extension. With --cycle
// it plays the runtime's life over and over, one step every <seconds>
// (runtime_cycle.hpp), until it is ended by a signal. Otherwise it takes
// commands on standard input, one per line:
//   answer <event-id> success|no-such-event|no-more-connections|short|none
//   full <event-id> <application-name> <state>   a 76-byte event record
//   short <event-id>                             an 8-byte event record
//   close <event-id>                             end that event's connections
//   status                                       requests and open connections
//   quit
// Event ids are numbers, for example 0x1002B.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fake_extension/fake_extension.hpp"
#include "fake_extension/runtime_cycle.hpp"

using karvel::tools::Answer;
using karvel::tools::FakeExtension;

namespace {

int play_cycle(const std::string& seconds_text, const std::string& socket_path) {
  double seconds = 0;
  try {
    std::size_t used = 0;
    seconds = std::stod(seconds_text, &used);
    if (used != seconds_text.size() || !(seconds > 0 && seconds <= 3600)) throw std::invalid_argument("range");
  } catch (const std::exception&) {
    std::cerr << "karvel-fake-extension: --cycle takes the seconds of a step, above 0 and at most 3600, not " << seconds_text << "\n";
    return 2;
  }
  try {
    karvel::tools::play_runtime_cycle(
        socket_path, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  } catch (const std::exception& e) {
    std::cerr << "karvel-fake-extension: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--cycle") return play_cycle(argv[2], argv[3]);
  if (argc != 2) {
    std::cerr << "usage: karvel-fake-extension <socket-path>\n"
                 "       karvel-fake-extension --cycle <seconds> <socket-path>\n";
    return 2;
  }
  try {
    FakeExtension extension(argv[1]);
    std::cout << "listening on " << argv[1] << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command, id_text;
      in >> command >> id_text;
      if (command == "quit") break;
      if (command == "status") {
        std::cout << "requests:";
        for (auto id : extension.requested_events()) std::cout << " 0x" << std::hex << id << std::dec;
        std::cout << std::endl;
        continue;
      }
      std::uint32_t id = 0;
      try {
        id = static_cast<std::uint32_t>(std::stoul(id_text, nullptr, 0));
      } catch (const std::exception&) {
        std::cout << "bad event id: " << id_text << std::endl;
        continue;
      }
      if (command == "answer") {
        std::string how;
        in >> how;
        if (how == "success") extension.set_answer(id, Answer::Success);
        else if (how == "no-such-event") extension.set_answer(id, Answer::NoSuchEvent);
        else if (how == "no-more-connections") extension.set_answer(id, Answer::NoMoreConnections);
        else if (how == "short") extension.set_answer(id, Answer::ShortReply);
        else if (how == "none") extension.set_answer(id, Answer::CloseWithoutReply);
        else std::cout << "unknown answer: " << how << std::endl;
      } else if (command == "full") {
        std::string name;
        std::uint32_t state = 0;
        in >> name >> state;
        auto record = karvel::tools::encode_full_event(id, name, state);
        std::cout << "sent to " << extension.send(id, record) << " connection(s)" << std::endl;
      } else if (command == "short") {
        auto record = karvel::tools::encode_short_event(id);
        std::cout << "sent to " << extension.send(id, record) << " connection(s)" << std::endl;
      } else if (command == "close") {
        extension.close_connections(id);
      } else {
        std::cout << "unknown command: " << command << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "karvel-fake-extension: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
