// A clip-job runner for the tests that run the client library in a process of its own (under
// an LD_PRELOAD shim, strace, or next to another runner): one command, its outcomes on
// standard output as JSON lines, the client's log on standard error. No ffmpeg and no waits.
//
//   journal_client API ROOT DEVICE process REPLAY   saves, uploads and finishes one clip job
//   journal_client API ROOT DEVICE retry            one retry pass over the pending folder
//   journal_client API ROOT DEVICE claim ENTRY RELEASE
//       claims an entry and says "taken" or why not, claims it (under its in-flight name when
//       taken) once more in this process ("again: …"), then holds it until a file appears at
//       RELEASE
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "vextrel_client/journal.h"
#include "vextrel_client/vextrel.h"

namespace {

const char* claim_name(vextrel::JournalEntry::Claim claim) {
  switch (claim) {
    case vextrel::JournalEntry::Claim::taken:
      return "taken";
    case vextrel::JournalEntry::Claim::busy:
      return "busy";
    case vextrel::JournalEntry::Claim::gone:
      return "gone";
    case vextrel::JournalEntry::Claim::not_a_file:
      return "not_a_file";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr
        << "usage: journal_client API ROOT DEVICE process REPLAY | retry | claim ENTRY RELEASE\n";
    return 2;
  }
  const std::string command = argv[4];
  try {
    if (command == "claim" && argc > 6) {
      std::unique_ptr<vextrel::JournalEntry> entry, second;
      std::cout << claim_name(vextrel::JournalEntry::claim(argv[5], entry)) << std::endl;
      const std::string held = entry ? entry->path() : std::string(argv[5]);
      std::cout << "again: " << claim_name(vextrel::JournalEntry::claim(held, second)) << std::endl;
      std::error_code ec;
      while (!std::filesystem::exists(argv[6], ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return 0;
    }
    vextrel::Vextrel::Options options;
    options.api = argv[1];
    options.root = argv[2];
    options.store = std::make_shared<vextrel::TokenStore>(argv[3]);
    options.log = [](const std::string& line) { std::cerr << line << std::endl; };
    options.check_downloads = false;
    vextrel::Vextrel client(std::move(options));
    auto no_wait = [](double) {};
    if (command == "process" && argc > 5) {
      std::cout << vextrel::dump_line(vextrel::to_json(
                       client.process(argv[5], 30, "obs", vextrel::Json::object(), "", no_wait)))
                << std::endl;
      return 0;
    }
    if (command == "retry") {
      for (const auto& outcome : client.retry_pending("", no_wait))
        std::cout << vextrel::dump_line(vextrel::to_json(outcome)) << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "journal_client: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "journal_client: unknown command " << command << "\n";
  return 2;
}
