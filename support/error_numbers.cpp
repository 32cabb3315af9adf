#include "support/error_numbers.h"

#include <cstdio>

namespace {

const char* known_text(int code) {
  switch (code) {
    case KELDO_SUCCESS: return "Success";
    case ERR_SELECT: return "select() failed";
    case ERR_MALLOC: return "malloc() failed";
    case ERR_READ: return "read() failed";
    case ERR_WRITE: return "write() failed";
    case ERR_FREAD: return "fread() failed";
    case ERR_FWRITE: return "fwrite() failed";
    case ERR_IO: return "system I/O error";
    case ERR_CONNECT: return "connect() failed";
    case ERR_FOPEN: return "fopen() failed";
    case ERR_RENAME: return "rename() failed";
    case ERR_UNLINK: return "unlink() failed";
    case ERR_OPENDIR: return "opendir() failed";
    case ERR_XML_PARSE: return "unexpected XML tag or syntax";
    case ERR_GETHOSTBYNAME: return "can't resolve hostname";
    case ERR_GIVEUP_DOWNLOAD: return "file download timed out";
    case ERR_GIVEUP_UPLOAD: return "file upload timed out";
    case ERR_NULL: return "unexpected null pointer";
    case ERR_NEG: return "unexpected negative value";
    case ERR_BUFFER_OVERFLOW: return "buffer overflow";
    case ERR_MD5_FAILED: return "md5 checksum failed for file";
    case ERR_RSA_FAILED: return "RSA key check failed for file";
    case ERR_OPEN: return "open() failed";
    case ERR_DUP: return "dup() failed";
    case ERR_NO_SIGNATURE: return "no signature";
    case ERR_THREAD: return "thread failure";
    case ERR_SIGNAL_CATCH: return "caught signal";
    case ERR_BAD_FORMAT: return "bad file format";
    case ERR_UPLOAD_TRANSIENT: return "transient upload error";
    case ERR_UPLOAD_PERMANENT: return "permanent upload error";
    case ERR_IDLE_PERIOD: return "user preferences say can't start work";
    case ERR_ALREADY_ATTACHED: return "already attached to project";
    case ERR_FILE_TOO_BIG: return "file size too big";
    case ERR_GETRUSAGE: return "getrusage() failed";
    case ERR_BENCHMARK_FAILED: return "benchmark failed";
    case ERR_BAD_HEX_FORMAT: return "hex format key data bad";
    case ERR_DB_NOT_FOUND: return "no database rows found in lookup/enumerate";
    case ERR_DB_NOT_UNIQUE: return "database lookup not unique";
    case ERR_DB_CANT_CONNECT: return "can't connect to database";
    case ERR_GETS: return "gets()/fgets() failedj";
    case ERR_SCANF: return "scanf()/fscanf() failed";
    case ERR_READDIR: return "readdir() failed";
    case ERR_SHMGET: return "shmget() failed";
    case ERR_SHMCTL: return "shmctl() failed";
    case ERR_SHMAT: return "shmat() failed";
    case ERR_FORK: return "fork() failed";
    case ERR_EXEC: return "exec() failed";
    case ERR_NOT_EXITED: return "process didn't exit";
    case ERR_NOT_IMPLEMENTED: return "system call not implemented";
    case ERR_GETHOSTNAME: return "gethostname() failed";
    case ERR_NETOPEN: return "netopen() failed";
    case ERR_SOCKET: return "socket() failed";
    case ERR_FCNTL: return "fcntl() failed";
    case ERR_AUTHENTICATOR: return "authentication error";
    case ERR_SCHED_SHMEM: return "scheduler shared memory contents bad";
    case ERR_ASYNCSELECT: return "async select() failed";
    case ERR_BAD_RESULT_STATE: return "bad result state";
    case ERR_DB_CANT_INIT: return "can't init database";
    case ERR_NOT_UNIQUE: return "state files have redundant entries";
    case ERR_NOT_FOUND: return "not found";
    case ERR_NO_EXIT_STATUS: return "no exit status in scheduler request";
    case ERR_FILE_MISSING: return "file missing";
    case ERR_KILL: return "kill() or TerminateProcess() failed";
    case ERR_SEMGET: return "semget() failed";
    case ERR_SEMCTL: return "semctl() failed";
    case ERR_SEMOP: return "semop() failed";
    case ERR_FTOK: return "ftok() failed";
    case ERR_SOCKS_UNKNOWN_FAILURE: return "SOCKS: unknown error";
    case ERR_SOCKS_REQUEST_FAILED: return "SOCKS: request failed";
    case ERR_SOCKS_BAD_USER_PASS: return "SOCKS: bad user password";
    case ERR_SOCKS_UNKNOWN_SERVER_VERSION: return "SOCKS: unknown server version";
    case ERR_SOCKS_UNSUPPORTED: return "SOCKS: unsupported";
    case ERR_SOCKS_CANT_REACH_HOST: return "SOCKS: can't reach host";
    case ERR_SOCKS_CONN_REFUSED: return "SOCKS: connection refused";
    case ERR_TIMER_INIT: return "timer init";
    case ERR_INVALID_PARAM: return "invalid parameter";
    case ERR_SIGNAL_OP: return "signal op";
    case ERR_BIND: return "bind() failed";
    case ERR_LISTEN: return "listen() failed";
    case ERR_TIMEOUT: return "timeout";
    case ERR_PROJECT_DOWN: return "project down";
    case ERR_HTTP_TRANSIENT: return "transient HTTP error";
    case ERR_RESULT_START: return "result start failed";
    case ERR_RESULT_DOWNLOAD: return "result download failed";
    case ERR_RESULT_UPLOAD: return "result upload failed";
    case ERR_INVALID_URL: return "invalid URL";
    case ERR_MAJOR_VERSION: return "bad major version";
    case ERR_NO_OPTION: return "no option";
    case ERR_MKDIR: return "mkdir() failed";
    case ERR_INVALID_EVENT: return "invalid event";
    case ERR_ALREADY_RUNNING: return "already running";
    case ERR_NO_APP_VERSION: return "no app version";
    case ERR_WU_USER_RULE: return "user already did result for this workunit";
    case ERR_ABORTED_VIA_GUI: return "result aborted via GUI";
    case ERR_INSUFFICIENT_RESOURCE: return "insufficient resources";
    case ERR_RETRY: return "retry";
    case ERR_WRONG_SIZE: return "wrong size";
    case ERR_USER_PERMISSION: return "user permission";
    case ERR_SHMEM_NAME: return "can't get shared mem segment name";
    case ERR_NO_NETWORK_CONNECTION: return "no available network connection";
    case ERR_IN_PROGRESS: return "operation in progress";
    case ERR_BAD_EMAIL_ADDR: return "bad email address";
    case ERR_BAD_PASSWD: return "bad password";
    case ERR_ACCT_CREATION_DISABLED: return "account creation disabled";
    case ERR_ATTACH_FAIL_INIT: return "Couldn't start master page download";
    case ERR_ATTACH_FAIL_DOWNLOAD: return "Couldn't download master page";
    case ERR_ATTACH_FAIL_PARSE: return "Couldn't parse master page";
    case ERR_ATTACH_FAIL_BAD_KEY: return "Invalid account key";
    case ERR_ATTACH_FAIL_FILE_WRITE: return "Couldn't write account file";
    case ERR_FFLUSH: return "fflush() failed";
    case ERR_FSYNC: return "fsync() failed";
    case ERR_TRUNCATE: return "truncate() failed";
    case ERR_GETGRNAM: return "getgrnam() failed";
    case ERR_CHOWN: return "chown() failed";
    case ERR_HTTP_PERMANENT: return "permanent HTTP error";
    case ERR_BAD_FILENAME: return "file name is empty or has '..'";
    case ERR_TOO_MANY_EXITS: return "application exited too many times";
    case ERR_RMDIR: return "rmdir() failed";
    case ERR_SYMLINK: return "symlink() failed";
    case ERR_DB_CONN_LOST: return "DB connection lost during enumeration";
    case ERR_CRYPTO: return "encryption error";
    case ERR_ABORTED_ON_EXIT: return "job was aborted on client exit";
    case ERR_PROC_PARSE: return "a /proc entry was not parsed correctly";
    case ERR_PIPE: return "pipe() failed";
    case 404: return "HTTP file not found";
    case 407: return "HTTP proxy authentication failure";
    case 416: return "HTTP range request error";
    case 500: return "HTTP internal server error";
    case 501: return "HTTP not implemented";
    case 502: return "HTTP bad gateway";
    case 503: return "HTTP service unavailable";
    case 504: return "HTTP gateway timeout";
    default: return nullptr;
  }
}

}  // namespace

const char* keldoerror(int code) {
  if (const char* text = known_text(code)) return text;
  // Per thread, so a translation on the timer thread never garbles one on the worker thread.
  thread_local char buf[128];
  snprintf(buf, sizeof(buf), "Error %d", code);
  return buf;
}
