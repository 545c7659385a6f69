#include "engine/session.h"

#include <algorithm>
#include <filesystem>

TSession Session;

void TSession::SetActive(bool active) { active_ = active; }

void TSession::SetConfigMode(const TConfigMode& mode) {
  SetActive(true);
  configMode_ = mode;
}

void TSession::SetNetFileDir(const std::string& directory) {
  if (active_) {
    std::error_code ec;
    if (!std::filesystem::is_directory(directory, ec)) {
      throw EDBEngineError("Network control directory is not a directory: " + directory);
    }
  }
  netFileDir_ = directory;
}

void TSession::AddPassword(const std::string& password) {
  if (std::find(passwords_.begin(), passwords_.end(), password) == passwords_.end()) passwords_.push_back(password);
}
