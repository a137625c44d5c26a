/*
 * Checks a name and password through PAM and keeps the open handle as the logon. LogOn converts
 * both to UTF-8, lends them to Converse through a Conversation on its stack, and authenticates
 * before it checks the account. A success moves the handle into the PlainLogon, whose destructor
 * ends it; a failure ends it at once. The configuration folder is shared by all logons, so it is
 * read and set under gConfigLock.
 */
#include "network/plain_logon.h"

#include <security/pam_appl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "network/security_packages.h"
#include "win32/code_page.h"

namespace Processor::Network {
namespace {

std::mutex gConfigLock;
std::string gConfigFolder;

// The first conversion call only measures, the second fills a string of that size. An empty result
// stands for empty text and for a failed conversion alike; LogOn refuses an empty name.
std::string Utf8(const char16_t* text, size_t length) {
  if (length == 0) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                 nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                      nullptr);
  return out;
}

struct Conversation {
  const std::string* user;
  const std::string* password;
};

// Answers PAM's prompts: the password for a hidden prompt, the user name
// for a shown one, nothing for messages. PAM frees the answers.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* conversation = static_cast<Conversation*>(data);
  // Zeroed, so a message that needs no answer keeps a null resp, and the cleanup below can tell
  // filled slots from skipped ones. It comes from calloc because PAM releases it with free.
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const std::string* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: text = conversation->password; break;
      case PAM_PROMPT_ECHO_ON: text = conversation->user; break;
      default: break;
    }
    if (text == nullptr) continue;
    answers[i].resp = strdup(text->c_str());
    if (answers[i].resp == nullptr) {
      // PAM has not been given the array yet, so the copies made so far must be released here. One
      // may be the password, hence the wipe before each free.
      for (int j = 0; j < i; ++j) {
        if (answers[j].resp != nullptr) {
          WipeSecret(answers[j].resp, std::strlen(answers[j].resp));
          std::free(answers[j].resp);
        }
      }
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

}  // namespace

void SetPlainLogonConfigFolderForTest(const char* folder) {
  std::lock_guard<std::mutex> hold(gConfigLock);
  gConfigFolder = folder != nullptr ? folder : "";
}

std::unique_ptr<PlainLogon> PlainLogon::LogOn(const std::u16string& user, const char16_t* domain,
                                              const std::u16string& password) {
  std::u16string full = user;
  if (domain != nullptr && domain[0] != u'\0' && !(domain[0] == u'.' && domain[1] == u'\0')) {
    full = std::u16string(domain) + u"\\" + user;
  }
  std::string name = Utf8(full.data(), full.size());
  if (name.empty()) return nullptr;
  std::string secret = Utf8(password.data(), password.size());
  Conversation conversation{&name, &secret};
  pam_conv conv{&Converse, &conversation};

  std::string folder;
  {
    // Copied out so that the lock is not held during authentication, which can take long.
    std::lock_guard<std::mutex> hold(gConfigLock);
    folder = gConfigFolder;
  }
  pam_handle_t* handle = nullptr;
  int status = pam_start_confdir(kPlainLogonService, name.c_str(), &conv,
                                 folder.empty() ? nullptr : folder.c_str(), &handle);
  // Each step runs only after the one before succeeded, so status keeps the first failure.
  if (status == PAM_SUCCESS) status = pam_authenticate(handle, PAM_SILENT);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT);
  // Placed after the last call that may prompt for the password and before the branch, so success
  // and refusal both pass through it.
  WipeSecret(secret);
  if (status != PAM_SUCCESS) {
    if (handle != nullptr) pam_end(handle, status);
    return nullptr;
  }
  // The conversation's data lives on this stack: no later PAM call may
  // prompt through it.
  static pam_conv kSilent{nullptr, nullptr};
  pam_set_item(handle, PAM_CONV, &kSilent);
  // The name may be moved only now: until the conversation was replaced, PAM could still reach it
  // through the pointer in Conversation.
  return std::unique_ptr<PlainLogon>(new PlainLogon(handle, std::move(name)));
}

PlainLogon::~PlainLogon() { pam_end(static_cast<pam_handle_t*>(handle_), PAM_SUCCESS); }

}  // namespace Processor::Network
