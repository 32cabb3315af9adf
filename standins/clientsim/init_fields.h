// The init data clientsim writes for a task: its defaults, and "--set FIELD=VALUE" edits.
//
// FIELD is a tag of "init_data.xml": a top-level one ("ncpus", "checkpoint_period"), or one of
// a sub-record with a dotted prefix: "prefs." (<global_preferences>), "host_info." and
// "proxy_info.". Values are converted as the runtime reads them back (numbers, 0/1 flags,
// texts within their size); percent tags of the preferences keep their percent meaning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_ipc.h"

// Fills aid with what a client would write for a fresh task: the client version 7.x, a
// result and work-unit name made from job_name and a random tag, the slot number, a random
// authenticator, one CPU, a host with the "vmx" CPU feature, checkpoint_period 60, shm_key -1,
// default preferences and no proxy.
void default_init_data(APP_INIT_DATA& aid, const std::string& job_name, int slot);

// Sets one field from its text. 0 on success; otherwise -1 with the reason in error (the
// value of a secret field never appears in it). "client_pid=self" names clientsim itself.
int set_init_data_field(APP_INIT_DATA& aid, std::string_view field, std::string_view value,
                        std::string& error);
// The same for "FIELD=VALUE".
int apply_assignment(APP_INIT_DATA& aid, std::string_view assignment, std::string& error);

// True for fields holding credentials (the authenticator, proxy user passwords): their values
// are never shown.
bool is_secret_field(std::string_view field);

// "FIELD=VALUE", or "FIELD=(hidden)" for a secret field: for echoing what was set.
std::string shown_assignment(std::string_view assignment);

// The secret values aid carries (non-empty ones), for redacting anything shown to the user.
std::vector<std::string> secrets_of(const APP_INIT_DATA& aid);

// Writes aid to path as "init_data.xml" (through a temporary file and a rename, so the wrapper
// never reads half a file; mode 0600, since it carries the authenticator). 0 or -1 with errno.
int write_init_data(const std::string& path, const APP_INIT_DATA& aid);
