// Result codes of the library, the runtime and the wrapper: 0 for success, negative codes
// for failures. keldoerror turns a code into a short English text for log lines.

#ifndef SUPPORT_ERROR_NUMBERS_H_
#define SUPPORT_ERROR_NUMBERS_H_

constexpr int KELDO_SUCCESS = 0;

constexpr int ERR_SELECT                       = -100;  // select() failed
constexpr int ERR_MALLOC                       = -101;  // malloc() failed
constexpr int ERR_READ                         = -102;  // read() failed
constexpr int ERR_WRITE                        = -103;  // write() failed
constexpr int ERR_FREAD                        = -104;  // fread() failed
constexpr int ERR_FWRITE                       = -105;  // fwrite() failed
constexpr int ERR_IO                           = -106;  // system I/O error
constexpr int ERR_CONNECT                      = -107;  // connect() failed
constexpr int ERR_FOPEN                        = -108;  // fopen() failed
constexpr int ERR_RENAME                       = -109;  // rename() failed
constexpr int ERR_UNLINK                       = -110;  // unlink() failed
constexpr int ERR_OPENDIR                      = -111;  // opendir() failed
constexpr int ERR_XML_PARSE                    = -112;  // unexpected XML tag or syntax
constexpr int ERR_GETHOSTBYNAME                = -113;  // can't resolve hostname
constexpr int ERR_GIVEUP_DOWNLOAD              = -114;  // file download timed out
constexpr int ERR_GIVEUP_UPLOAD                = -115;  // file upload timed out
constexpr int ERR_NULL                         = -116;  // unexpected null pointer
constexpr int ERR_NEG                          = -117;  // unexpected negative value
constexpr int ERR_BUFFER_OVERFLOW              = -118;  // buffer overflow
constexpr int ERR_MD5_FAILED                   = -119;  // md5 checksum failed for file
constexpr int ERR_RSA_FAILED                   = -120;  // RSA key check failed for file
constexpr int ERR_OPEN                         = -121;  // open() failed
constexpr int ERR_DUP                          = -122;  // dup() failed
constexpr int ERR_NO_SIGNATURE                 = -123;  // no signature
constexpr int ERR_THREAD                       = -124;  // thread failure
constexpr int ERR_SIGNAL_CATCH                 = -125;  // caught signal
constexpr int ERR_BAD_FORMAT                   = -126;  // bad file format
constexpr int ERR_UPLOAD_TRANSIENT             = -127;  // transient upload error
constexpr int ERR_UPLOAD_PERMANENT             = -128;  // permanent upload error
constexpr int ERR_IDLE_PERIOD                  = -129;  // user preferences say can't start work
constexpr int ERR_ALREADY_ATTACHED             = -130;  // already attached to project
constexpr int ERR_FILE_TOO_BIG                 = -131;  // file size too big
constexpr int ERR_GETRUSAGE                    = -132;  // getrusage() failed
constexpr int ERR_BENCHMARK_FAILED             = -133;  // benchmark failed
constexpr int ERR_BAD_HEX_FORMAT               = -134;  // hex format key data bad
constexpr int ERR_DB_NOT_FOUND                 = -136;  // no database rows found in lookup/enumerate
constexpr int ERR_DB_NOT_UNIQUE                = -137;  // database lookup not unique
constexpr int ERR_DB_CANT_CONNECT              = -138;  // can't connect to database
constexpr int ERR_GETS                         = -139;  // gets()/fgets() failedj
constexpr int ERR_SCANF                        = -140;  // scanf()/fscanf() failed
constexpr int ERR_READDIR                      = -143;  // readdir() failed
constexpr int ERR_SHMGET                       = -144;  // shmget() failed
constexpr int ERR_SHMCTL                       = -145;  // shmctl() failed
constexpr int ERR_SHMAT                        = -146;  // shmat() failed
constexpr int ERR_FORK                         = -147;  // fork() failed
constexpr int ERR_EXEC                         = -148;  // exec() failed
constexpr int ERR_NOT_EXITED                   = -149;  // process didn't exit
constexpr int ERR_NOT_IMPLEMENTED              = -150;  // system call not implemented
constexpr int ERR_GETHOSTNAME                  = -151;  // gethostname() failed
constexpr int ERR_NETOPEN                      = -152;  // netopen() failed
constexpr int ERR_SOCKET                       = -153;  // socket() failed
constexpr int ERR_FCNTL                        = -154;  // fcntl() failed
constexpr int ERR_AUTHENTICATOR                = -155;  // authentication error
constexpr int ERR_SCHED_SHMEM                  = -156;  // scheduler shared memory contents bad
constexpr int ERR_ASYNCSELECT                  = -157;  // async select() failed
constexpr int ERR_BAD_RESULT_STATE             = -158;  // bad result state
constexpr int ERR_DB_CANT_INIT                 = -159;  // can't init database
constexpr int ERR_NOT_UNIQUE                   = -160;  // state files have redundant entries
constexpr int ERR_NOT_FOUND                    = -161;  // not found
constexpr int ERR_NO_EXIT_STATUS               = -162;  // no exit status in scheduler request
constexpr int ERR_FILE_MISSING                 = -163;  // file missing
constexpr int ERR_KILL                         = -164;  // kill() or TerminateProcess() failed
constexpr int ERR_SEMGET                       = -165;  // semget() failed
constexpr int ERR_SEMCTL                       = -166;  // semctl() failed
constexpr int ERR_SEMOP                        = -167;  // semop() failed
constexpr int ERR_FTOK                         = -168;  // ftok() failed
constexpr int ERR_SOCKS_UNKNOWN_FAILURE        = -169;  // SOCKS: unknown error
constexpr int ERR_SOCKS_REQUEST_FAILED         = -170;  // SOCKS: request failed
constexpr int ERR_SOCKS_BAD_USER_PASS          = -171;  // SOCKS: bad user password
constexpr int ERR_SOCKS_UNKNOWN_SERVER_VERSION = -172;  // SOCKS: unknown server version
constexpr int ERR_SOCKS_UNSUPPORTED            = -173;  // SOCKS: unsupported
constexpr int ERR_SOCKS_CANT_REACH_HOST        = -174;  // SOCKS: can't reach host
constexpr int ERR_SOCKS_CONN_REFUSED           = -175;  // SOCKS: connection refused
constexpr int ERR_TIMER_INIT                   = -176;  // timer init
constexpr int ERR_INVALID_PARAM                = -178;  // invalid parameter
constexpr int ERR_SIGNAL_OP                    = -179;  // signal op
constexpr int ERR_BIND                         = -180;  // bind() failed
constexpr int ERR_LISTEN                       = -181;  // listen() failed
constexpr int ERR_TIMEOUT                      = -182;  // timeout
constexpr int ERR_PROJECT_DOWN                 = -183;  // project down
constexpr int ERR_HTTP_TRANSIENT               = -184;  // transient HTTP error
constexpr int ERR_RESULT_START                 = -185;  // result start failed
constexpr int ERR_RESULT_DOWNLOAD              = -186;  // result download failed
constexpr int ERR_RESULT_UPLOAD                = -187;  // result upload failed
constexpr int ERR_INVALID_URL                  = -189;  // invalid URL
constexpr int ERR_MAJOR_VERSION                = -190;  // bad major version
constexpr int ERR_NO_OPTION                    = -191;  // no option
constexpr int ERR_MKDIR                        = -192;  // mkdir() failed
constexpr int ERR_INVALID_EVENT                = -193;  // invalid event
constexpr int ERR_ALREADY_RUNNING              = -194;  // already running
constexpr int ERR_NO_APP_VERSION               = -195;  // no app version
constexpr int ERR_WU_USER_RULE                 = -196;  // user already did result for this workunit
constexpr int ERR_ABORTED_VIA_GUI              = -197;  // result aborted via GUI
constexpr int ERR_INSUFFICIENT_RESOURCE        = -198;  // insufficient resources
constexpr int ERR_RETRY                        = -199;  // retry
constexpr int ERR_WRONG_SIZE                   = -200;  // wrong size
constexpr int ERR_USER_PERMISSION              = -201;  // user permission
constexpr int ERR_SHMEM_NAME                   = -202;  // can't get shared mem segment name
constexpr int ERR_NO_NETWORK_CONNECTION        = -203;  // no available network connection
constexpr int ERR_IN_PROGRESS                  = -204;  // operation in progress
constexpr int ERR_BAD_EMAIL_ADDR               = -205;  // bad email address
constexpr int ERR_BAD_PASSWD                   = -206;  // bad password
constexpr int ERR_ACCT_CREATION_DISABLED       = -208;  // account creation disabled
constexpr int ERR_ATTACH_FAIL_INIT             = -209;  // Couldn't start master page download
constexpr int ERR_ATTACH_FAIL_DOWNLOAD         = -210;  // Couldn't download master page
constexpr int ERR_ATTACH_FAIL_PARSE            = -211;  // Couldn't parse master page
constexpr int ERR_ATTACH_FAIL_BAD_KEY          = -212;  // Invalid account key
constexpr int ERR_ATTACH_FAIL_FILE_WRITE       = -213;  // Couldn't write account file
constexpr int ERR_FFLUSH                       = -216;  // fflush() failed
constexpr int ERR_FSYNC                        = -217;  // fsync() failed
constexpr int ERR_TRUNCATE                     = -218;  // truncate() failed
constexpr int ERR_GETGRNAM                     = -222;  // getgrnam() failed
constexpr int ERR_CHOWN                        = -223;  // chown() failed
constexpr int ERR_HTTP_PERMANENT               = -224;  // permanent HTTP error
constexpr int ERR_BAD_FILENAME                 = -225;  // file name is empty or has '..'
constexpr int ERR_TOO_MANY_EXITS               = -226;  // application exited too many times
constexpr int ERR_RMDIR                        = -227;  // rmdir() failed
constexpr int ERR_SYMLINK                      = -229;  // symlink() failed
constexpr int ERR_DB_CONN_LOST                 = -230;  // DB connection lost during enumeration
constexpr int ERR_CRYPTO                       = -231;  // encryption error
constexpr int ERR_ABORTED_ON_EXIT              = -232;  // job was aborted on client exit
constexpr int ERR_PROC_PARSE                   = -235;  // a /proc entry was not parsed correctly
constexpr int ERR_PIPE                         = -237;  // pipe() failed
// Returned by the program although the table has no text for it ("Error -220").
constexpr int ERR_DUP_NAME                     = -220;

// The text of code: a constant text for 0, the table's codes from -100 to -237 and the HTTP
// statuses 404, 407, 416 and 500 to 504; for any other code "Error %d" formatted into a
// 128-byte buffer owned by the function and overwritten by the next such call (threads may
// see each other's text there; the constant texts are safe).
const char* keldoerror(int code);

#endif  // SUPPORT_ERROR_NUMBERS_H_
