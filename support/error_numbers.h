// Result codes of the library, the runtime and the wrapper: 0 for success, negative codes
// for failures. keldoerror turns a code into a short English text for log lines.

#ifndef SUPPORT_ERROR_NUMBERS_H_
#define SUPPORT_ERROR_NUMBERS_H_

// The one table of codes and their texts, X(name, code, text): the constants below and
// keldoerror's lookup are both made from it. The texts are the system's own, byte for byte
// (the typo of -139 included: callers and logs compare against it).
// clang-format off
#define KELDO_ERROR_TABLE(X) \
  X(ERR_SELECT,                       -100, "select() failed") \
  X(ERR_MALLOC,                       -101, "malloc() failed") \
  X(ERR_READ,                         -102, "read() failed") \
  X(ERR_WRITE,                        -103, "write() failed") \
  X(ERR_FREAD,                        -104, "fread() failed") \
  X(ERR_FWRITE,                       -105, "fwrite() failed") \
  X(ERR_IO,                           -106, "system I/O error") \
  X(ERR_CONNECT,                      -107, "connect() failed") \
  X(ERR_FOPEN,                        -108, "fopen() failed") \
  X(ERR_RENAME,                       -109, "rename() failed") \
  X(ERR_UNLINK,                       -110, "unlink() failed") \
  X(ERR_OPENDIR,                      -111, "opendir() failed") \
  X(ERR_XML_PARSE,                    -112, "unexpected XML tag or syntax") \
  X(ERR_GETHOSTBYNAME,                -113, "can't resolve hostname") \
  X(ERR_GIVEUP_DOWNLOAD,              -114, "file download timed out") \
  X(ERR_GIVEUP_UPLOAD,                -115, "file upload timed out") \
  X(ERR_NULL,                         -116, "unexpected null pointer") \
  X(ERR_NEG,                          -117, "unexpected negative value") \
  X(ERR_BUFFER_OVERFLOW,              -118, "buffer overflow") \
  X(ERR_MD5_FAILED,                   -119, "md5 checksum failed for file") \
  X(ERR_RSA_FAILED,                   -120, "RSA key check failed for file") \
  X(ERR_OPEN,                         -121, "open() failed") \
  X(ERR_DUP,                          -122, "dup() failed") \
  X(ERR_NO_SIGNATURE,                 -123, "no signature") \
  X(ERR_THREAD,                       -124, "thread failure") \
  X(ERR_SIGNAL_CATCH,                 -125, "caught signal") \
  X(ERR_BAD_FORMAT,                   -126, "bad file format") \
  X(ERR_UPLOAD_TRANSIENT,             -127, "transient upload error") \
  X(ERR_UPLOAD_PERMANENT,             -128, "permanent upload error") \
  X(ERR_IDLE_PERIOD,                  -129, "user preferences say can't start work") \
  X(ERR_ALREADY_ATTACHED,             -130, "already attached to project") \
  X(ERR_FILE_TOO_BIG,                 -131, "file size too big") \
  X(ERR_GETRUSAGE,                    -132, "getrusage() failed") \
  X(ERR_BENCHMARK_FAILED,             -133, "benchmark failed") \
  X(ERR_BAD_HEX_FORMAT,               -134, "hex format key data bad") \
  X(ERR_DB_NOT_FOUND,                 -136, "no database rows found in lookup/enumerate") \
  X(ERR_DB_NOT_UNIQUE,                -137, "database lookup not unique") \
  X(ERR_DB_CANT_CONNECT,              -138, "can't connect to database") \
  X(ERR_GETS,                         -139, "gets()/fgets() failedj") \
  X(ERR_SCANF,                        -140, "scanf()/fscanf() failed") \
  X(ERR_READDIR,                      -143, "readdir() failed") \
  X(ERR_SHMGET,                       -144, "shmget() failed") \
  X(ERR_SHMCTL,                       -145, "shmctl() failed") \
  X(ERR_SHMAT,                        -146, "shmat() failed") \
  X(ERR_FORK,                         -147, "fork() failed") \
  X(ERR_EXEC,                         -148, "exec() failed") \
  X(ERR_NOT_EXITED,                   -149, "process didn't exit") \
  X(ERR_NOT_IMPLEMENTED,              -150, "system call not implemented") \
  X(ERR_GETHOSTNAME,                  -151, "gethostname() failed") \
  X(ERR_NETOPEN,                      -152, "netopen() failed") \
  X(ERR_SOCKET,                       -153, "socket() failed") \
  X(ERR_FCNTL,                        -154, "fcntl() failed") \
  X(ERR_AUTHENTICATOR,                -155, "authentication error") \
  X(ERR_SCHED_SHMEM,                  -156, "scheduler shared memory contents bad") \
  X(ERR_ASYNCSELECT,                  -157, "async select() failed") \
  X(ERR_BAD_RESULT_STATE,             -158, "bad result state") \
  X(ERR_DB_CANT_INIT,                 -159, "can't init database") \
  X(ERR_NOT_UNIQUE,                   -160, "state files have redundant entries") \
  X(ERR_NOT_FOUND,                    -161, "not found") \
  X(ERR_NO_EXIT_STATUS,               -162, "no exit status in scheduler request") \
  X(ERR_FILE_MISSING,                 -163, "file missing") \
  X(ERR_KILL,                         -164, "kill() or TerminateProcess() failed") \
  X(ERR_SEMGET,                       -165, "semget() failed") \
  X(ERR_SEMCTL,                       -166, "semctl() failed") \
  X(ERR_SEMOP,                        -167, "semop() failed") \
  X(ERR_FTOK,                         -168, "ftok() failed") \
  X(ERR_SOCKS_UNKNOWN_FAILURE,        -169, "SOCKS: unknown error") \
  X(ERR_SOCKS_REQUEST_FAILED,         -170, "SOCKS: request failed") \
  X(ERR_SOCKS_BAD_USER_PASS,          -171, "SOCKS: bad user password") \
  X(ERR_SOCKS_UNKNOWN_SERVER_VERSION, -172, "SOCKS: unknown server version") \
  X(ERR_SOCKS_UNSUPPORTED,            -173, "SOCKS: unsupported") \
  X(ERR_SOCKS_CANT_REACH_HOST,        -174, "SOCKS: can't reach host") \
  X(ERR_SOCKS_CONN_REFUSED,           -175, "SOCKS: connection refused") \
  X(ERR_TIMER_INIT,                   -176, "timer init") \
  X(ERR_INVALID_PARAM,                -178, "invalid parameter") \
  X(ERR_SIGNAL_OP,                    -179, "signal op") \
  X(ERR_BIND,                         -180, "bind() failed") \
  X(ERR_LISTEN,                       -181, "listen() failed") \
  X(ERR_TIMEOUT,                      -182, "timeout") \
  X(ERR_PROJECT_DOWN,                 -183, "project down") \
  X(ERR_HTTP_TRANSIENT,               -184, "transient HTTP error") \
  X(ERR_RESULT_START,                 -185, "result start failed") \
  X(ERR_RESULT_DOWNLOAD,              -186, "result download failed") \
  X(ERR_RESULT_UPLOAD,                -187, "result upload failed") \
  X(ERR_INVALID_URL,                  -189, "invalid URL") \
  X(ERR_MAJOR_VERSION,                -190, "bad major version") \
  X(ERR_NO_OPTION,                    -191, "no option") \
  X(ERR_MKDIR,                        -192, "mkdir() failed") \
  X(ERR_INVALID_EVENT,                -193, "invalid event") \
  X(ERR_ALREADY_RUNNING,              -194, "already running") \
  X(ERR_NO_APP_VERSION,               -195, "no app version") \
  X(ERR_WU_USER_RULE,                 -196, "user already did result for this workunit") \
  X(ERR_ABORTED_VIA_GUI,              -197, "result aborted via GUI") \
  X(ERR_INSUFFICIENT_RESOURCE,        -198, "insufficient resources") \
  X(ERR_RETRY,                        -199, "retry") \
  X(ERR_WRONG_SIZE,                   -200, "wrong size") \
  X(ERR_USER_PERMISSION,              -201, "user permission") \
  X(ERR_SHMEM_NAME,                   -202, "can't get shared mem segment name") \
  X(ERR_NO_NETWORK_CONNECTION,        -203, "no available network connection") \
  X(ERR_IN_PROGRESS,                  -204, "operation in progress") \
  X(ERR_BAD_EMAIL_ADDR,               -205, "bad email address") \
  X(ERR_BAD_PASSWD,                   -206, "bad password") \
  X(ERR_ACCT_CREATION_DISABLED,       -208, "account creation disabled") \
  X(ERR_ATTACH_FAIL_INIT,             -209, "Couldn't start master page download") \
  X(ERR_ATTACH_FAIL_DOWNLOAD,         -210, "Couldn't download master page") \
  X(ERR_ATTACH_FAIL_PARSE,            -211, "Couldn't parse master page") \
  X(ERR_ATTACH_FAIL_BAD_KEY,          -212, "Invalid account key") \
  X(ERR_ATTACH_FAIL_FILE_WRITE,       -213, "Couldn't write account file") \
  X(ERR_FFLUSH,                       -216, "fflush() failed") \
  X(ERR_FSYNC,                        -217, "fsync() failed") \
  X(ERR_TRUNCATE,                     -218, "truncate() failed") \
  X(ERR_GETGRNAM,                     -222, "getgrnam() failed") \
  X(ERR_CHOWN,                        -223, "chown() failed") \
  X(ERR_HTTP_PERMANENT,               -224, "permanent HTTP error") \
  X(ERR_BAD_FILENAME,                 -225, "file name is empty or has '..'") \
  X(ERR_TOO_MANY_EXITS,               -226, "application exited too many times") \
  X(ERR_RMDIR,                        -227, "rmdir() failed") \
  X(ERR_SYMLINK,                      -229, "symlink() failed") \
  X(ERR_DB_CONN_LOST,                 -230, "DB connection lost during enumeration") \
  X(ERR_CRYPTO,                       -231, "encryption error") \
  X(ERR_ABORTED_ON_EXIT,              -232, "job was aborted on client exit") \
  X(ERR_PROC_PARSE,                   -235, "a /proc entry was not parsed correctly") \
  X(ERR_PIPE,                         -237, "pipe() failed")
// clang-format on

constexpr int KELDO_SUCCESS = 0;

// Turns one table row into one constant and drops the text: X(ERR_FOPEN, -108, "fopen() failed")
// becomes constexpr int ERR_FOPEN = -108; and nothing else. The semicolon has to be inside the
// macro, because the table puts no separator between its rows. Being constexpr makes the names
// usable as case labels, which keldoerror's lookup depends on, and gives them internal linkage, so
// many source files can include this header without duplicate definitions at link time.
#define KELDO_ERROR_CONSTANT(name, code, text) constexpr int name = code;
// Declares the constants for all rows at once, from ERR_SELECT to ERR_PIPE. A name used twice in
// the table fails to compile here, but a code used twice under different names passes and is
// caught only by the switch in keldoerror. The numbering has gaps: -135, -141 and -177, for
// example, have no constant, and keldoerror prints them as plain numbers. The table macro stays
// defined after this expansion because the lookup expands it again, whereas the row macro is
// finished with. A row named ERR_DUP_NAME would clash with the separate constant below.
KELDO_ERROR_TABLE(KELDO_ERROR_CONSTANT)
#undef KELDO_ERROR_CONSTANT

// Returned by the program although the table has no text for it ("Error -220").
constexpr int ERR_DUP_NAME = -220;

// The text of code: a constant text for 0, the table's codes from -100 to -237 and the HTTP
// statuses 404, 407, 416 and 500 to 504; for any other code "Error %d" formatted into a
// 128-byte buffer of the calling thread, overwritten by that thread's next such call.
const char* keldoerror(int code);

#endif  // SUPPORT_ERROR_NUMBERS_H_
