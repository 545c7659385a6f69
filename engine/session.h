// The process-wide engine session: network control directory and the
// passwords offered for protected Paradox tables. Queries read both.
#pragma once

#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/text_forms.h"

enum class TConfigModeItem { cfmVirtual, cfmPersistent, cfmSession };
using TConfigMode = std::vector<TConfigModeItem>;

class TSession {
 public:
  bool Active() const { return active_; }
  // Opening is idempotent; closing forgets nothing but the open state.
  void SetActive(bool active);

  // Opens the session first when it is closed.
  void SetConfigMode(const TConfigMode& mode);
  const TConfigMode& ConfigMode() const { return configMode_; }

  // The directory must exist and be a directory; on an open session a
  // refusal raises EDBEngineError at once.
  void SetNetFileDir(const std::string& directory);
  const std::string& NetFileDir() const { return netFileDir_; }

  // The code page of dBASE tables that name none (see storage::OpenOptions).
  void SetDefaultCodePage(const std::string& codePage) { defaultCodePage_ = codePage; }
  const std::string& DefaultCodePage() const { return defaultCodePage_; }

  // Bytes of the data blocks of new Paradox tables (see storage::OpenOptions).
  void SetParadoxBlockSize(int bytes) { paradoxBlockSize_ = bytes; }
  int ParadoxBlockSize() const { return paradoxBlockSize_; }

  // How result values read as text (TField::AsString); ISO forms unless set.
  void SetTextForms(const engine::TextForms& forms) { textForms_ = forms; }
  const engine::TextForms& TextForms() const { return textForms_; }

  // Offered to every protected table opened afterwards. Never logged or shown.
  void AddPassword(const std::string& password);
  const std::vector<std::string>& Passwords() const { return passwords_; }

 private:
  bool active_ = false;
  TConfigMode configMode_;
  std::string netFileDir_;
  std::vector<std::string> passwords_;
  std::string defaultCodePage_;
  int paradoxBlockSize_ = 0;
  engine::TextForms textForms_;
};

// The default session, as every query uses it.
extern TSession Session;
