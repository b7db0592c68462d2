// The module's view of the browser (browser/browser_table.h).
#include "browser/browser_table.h"

BrowserState browser_state;
