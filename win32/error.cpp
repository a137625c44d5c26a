/*
 * Keeps a last-error code for each thread, translates errno values into Win32 codes and turns
 * codes into English system texts. Failing calls store a code through SetLastError, often one that
 * Win32ErrorFromErrno derived from errno, and the caller fetches it with GetLastError on the same
 * thread before another call replaces it. Both FormatMessage forms go through one template, which
 * looks the text up in a constant table, appends a line end and writes it to the caller's buffer
 * or to a malloc block. Such a block belongs to the caller, who gives it back through LocalFree.
 */
#include "win32/error.h"

#include <cerrno>
#include <cstdlib>

namespace {

// One copy per thread, starting at ERROR_SUCCESS, so a failure on one thread never overwrites the
// code another is about to read.
thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

WIN32_API DWORD GetLastError() { return lastError; }

WIN32_API void SetLastError(DWORD code) { lastError = code; }

WIN32_API DWORD Win32ErrorFromErrno(int error) {
  // Several errno values may share a code, so the mapping cannot be reversed: EACCES and EPERM
  // both become ERROR_ACCESS_DENIED. ENOENT is taken as a missing file; callers that have the path
  // can tell a missing folder apart with PathErrorFromErrno.
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOEXEC: return ERROR_BAD_FORMAT;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY: return ERROR_BUSY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    // On Linux EOPNOTSUPP has the same value as ENOTSUP, so a case of its own would not compile.
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_DIRECTORY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EFAULT: return ERROR_NOACCESS;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    default: return ERROR_INVALID_FUNCTION;
  }
}

namespace {

// Pairs a code with its ASCII text, without the line end that FormatSystemMessage adds.
struct SystemMessage {
  DWORD code;
  const char* text;
};

// The texts of the codes this layer reports, worded as the system words them.
constexpr SystemMessage kSystemMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_REGISTRY_IO_FAILED,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not "
     "read in, or write out, or flush, one of the files that contain the system's image of the "
     "registry."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_NO_SYSTEM_RESOURCES,
     "Insufficient system resources exist to complete the requested service."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_NO_ASSOCIATION,
     "No application is associated with the specified file for this operation."},
};

// 0x80070002 is cut to 2 and finds the text of ERROR_FILE_NOT_FOUND; 0x80004005 belongs to another
// facility, keeps its high bits and finds nothing. Null tells the caller that the code has no
// text.
const char* FindSystemMessage(DWORD code) {
  // An HRESULT of the Win32 facility carries the Win32 code in its low word.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  for (const auto& m : kSystemMessages) {
    if (m.code == code) return m.text;
  }
  return nullptr;
}

template <typename Char>
DWORD FormatSystemMessage(DWORD flags, DWORD messageId, Char* buffer, DWORD size) {
  // FORMAT_MESSAGE_FROM_SYSTEM has to be set and the other two sources clear; the remaining flags
  // are not checked here, and the width bits have no effect.
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
      (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = FindSystemMessage(messageId);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The texts are ASCII; widening is byte by byte.
  DWORD length = 0;
  while (text[length] != 0) ++length;
  // Counts the text and line end but not the null: "Access is denied." has 17 characters, so total
  // is 19 and the buffer needs 20 units.
  const DWORD total = length + 2;  // "\r\n"
  Char* out = nullptr;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // With an allocated buffer, size is a minimum: 0 gives the 20 units of that text, 256 gives
    // 256.
    const DWORD units = total + 1 > size ? total + 1 : size;
    out = static_cast<Char*>(std::malloc(units * sizeof(Char)));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<Char**>(buffer) = out;
  } else {
    // Checked before anything is written, so a buffer that is too small is left untouched.
    if (size < total + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    out = buffer;
  }
  for (DWORD i = 0; i < length; ++i) out[i] = static_cast<Char>(text[i]);
  out[length] = '\r';
  out[length + 1] = '\n';
  out[total] = 0;
  // The null is left out of the answer, so the result is the string's length and 0 can only mean
  // failure.
  return total;
}

}  // namespace

// The unnamed source, language and argument list have no influence, so insert marks such as %1 in
// a text come out as they stand.
WIN32_API DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer,
                               DWORD size, va_list*) {
  return FormatSystemMessage(flags, messageId, buffer, size);
}

WIN32_API DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer,
                               DWORD size, va_list*) {
  return FormatSystemMessage(flags, messageId, buffer, size);
}

// Pairs with the malloc in FormatSystemMessage. A null pointer is accepted because free ignores
// it, and the null answer is the Win32 sign of success.
WIN32_API HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}
