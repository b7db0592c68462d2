// Page scripts in the host: every document's page has a JavaScript realm
// (MuJS) that plays the browser's side of NPAPI scripting. The page's window
// object and NPN_Evaluate reach that realm; the plug-in's scriptable object
// is the global `plugin` of the page script, the file beside the connection
// file with ".js" in place of its extension.
#ifndef NPORX_HOST_SCRIPT_H
#define NPORX_HOST_SCRIPT_H

#include <string>

#include "host_session.h"

// Routes the browser's window object and NPN_Evaluate to the pages.
void host_script_attach(HostSession *session);
// The page of a document, made before its instance is created.
void host_page_open(HostSession *session, HostInstance *instance);
// After the instance has its file: asks for the scriptable object and runs
// the page script, when the document has one. Besides `plugin` the script
// has `screen`, `window`, print(...), removePlugin() and setTimeout(f, ms).
void host_page_run_script(HostSession *session, HostInstance *instance);
// The page goes: its realm and every reference it held.
void host_page_close(HostSession *session, HostInstance *instance);
// The page script of a document: FILE with its extension replaced by ".js".
std::string host_page_script_path(const std::string &document);

#endif
