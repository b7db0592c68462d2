// NPAPI types, constants and function tables as an X11 (XP_UNIX) browser
// lays them out.  Written from the published layout; every size the plug-in
// checks is derived from these structures with offsetof, so the same code is
// right on 32-bit (armhf) and 64-bit (x86-64) targets.
#ifndef NPORX_NPAPI_H
#define NPORX_NPAPI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fixes the binary contract between the browser and the plug-in: integer widths, enumeration
// values, structure layouts and two function tables. Start-up runs through NP_InitializeFunc,
// which receives both tables: the plug-in reads the browser's calls from NPNetscapeFuncs and
// writes its own into NPPluginFuncs. From then on an NPP handle ties a call to its instance, while
// windows, streams and saved data travel as the structures below. Scripting runs over NPObject,
// whose NPClass the browser calls back with NPVariant values. Member order and width are the
// interface: moving or resizing a member makes the two sides read different memory.
typedef int16_t NPError;
typedef int16_t NPReason;
typedef unsigned char NPBool;
typedef char NPUTF8;
// An opaque handle for a property or method name. The browser gives equal names the same handle,
// so identifiers are compared as pointers and the string is looked up once.
typedef void *NPIdentifier;

#define NPERR_NO_ERROR ((NPError)0)
#define NPERR_GENERIC_ERROR ((NPError)1)
#define NPERR_INVALID_INSTANCE_ERROR ((NPError)2)
#define NPERR_INVALID_FUNCTABLE_ERROR ((NPError)3)
#define NPERR_MODULE_LOAD_FAILED_ERROR ((NPError)4)
#define NPERR_OUT_OF_MEMORY_ERROR ((NPError)5)
#define NPERR_INVALID_PLUGIN_ERROR ((NPError)6)
#define NPERR_INVALID_PLUGIN_DIR_ERROR ((NPError)7)
#define NPERR_INCOMPATIBLE_VERSION_ERROR ((NPError)8)
#define NPERR_INVALID_PARAM ((NPError)9)
#define NPERR_INVALID_URL ((NPError)10)
#define NPERR_FILE_NOT_FOUND ((NPError)11)
#define NPERR_NO_DATA ((NPError)12)
#define NPERR_STREAM_NOT_SEEKABLE ((NPError)13)

// Reasons a stream or URL request ended. Anything but NPRES_DONE means the data may be incomplete.
enum { NPRES_DONE = 0, NPRES_NETWORK_ERR = 1, NPRES_USER_BREAK = 2 };

// Delivery modes a plug-in stores through stype in its newstream function. NP_ASFILE delivers the
// data through write and then names a file; NP_ASFILEONLY skips the write calls.
enum { NP_NORMAL = 1, NP_SEEK = 2, NP_ASFILE = 3, NP_ASFILEONLY = 4 };

enum { NP_EMBED = 1, NP_FULL = 2 };

/* Variables that carry an interface pointer of the browser's object model
   are numbered apart for each C++ ABI; the browsers this plug-in meets are
   built with GCC 3 or later, whose ABI sets this bit. */
#define NP_ABI_MASK 0x10000000

typedef enum {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    NPPVjavaClass = 5,
    NPPVpluginWindowSize = 6,
    NPPVpluginTimerInterval = 7,
    // The mask is part of the value: 10 | 0x10000000 is 0x1000000A, so a comparison with plain 10
    // does not match.
    NPPVpluginScriptableInstance = (10 | NP_ABI_MASK),
    NPPVpluginScriptableIID = 11,
    NPPVjavascriptPushCallerBool = 12,
    NPPVpluginKeepLibraryInMemory = 13,
    NPPVpluginNeedsXEmbed = 14,
    // Answered with an NPObject pointer that the caller will release, so the plug-in retains the
    // object before handing it out.
    NPPVpluginScriptableNPObject = 15,
    NPPVpluginDrawingModel = 1000,
    /* Browsers ask for values the plug-in does not know; the enumeration
       must be able to hold any 32-bit value they pass. */
    NPPVariable_Max = 0x7FFFFFFF
} NPPVariable;

typedef enum {
    NPNVxDisplay = 1,
    NPNVxtAppContext = 2,
    NPNVnetscapeWindow = 3,
    NPNVjavascriptEnabledBool = 4,
    NPNVasdEnabledBool = 5,
    NPNVisOfflineBool = 6,
    NPNVserviceManager = (10 | NP_ABI_MASK),
    NPNVDOMElement = (11 | NP_ABI_MASK),
    NPNVDOMWindow = (12 | NP_ABI_MASK),
    NPNVToolkit = (13 | NP_ABI_MASK),
    NPNVSupportsXEmbedBool = 14,
    // Yields an NPObject already retained for the plug-in, which owes one releaseobject call.
    // NPNVDOMWindow above belongs to the older C++ object model and is no substitute.
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
    NPNVSupportsWindowless = 17,
    NPNVariable_Max = 0x7FFFFFFF
} NPNVariable;

// The browser owns this pair and passes its address to the instance functions. The plug-in hangs
// its record on pdata and leaves ndata alone.
typedef struct _NPP {
    void *pdata; /* plug-in private data */
    void *ndata; /* browser private data */
} NPP_t;
typedef NPP_t *NPP;

// len counts the bytes at buf; a SavedSession takes 12. The browser keeps the data after the
// instance is gone and frees it with its own allocator, so structure and buffer must come from
// memalloc.
typedef struct _NPSavedData {
    int32_t len;
    void *buf;
} NPSavedData;

// Edges, not a size: the width is right - left. The order is top before left, unlike the x, y
// order of NPWindow.
typedef struct _NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

typedef enum {
    NPWindowTypeWindow = 1,
    // A windowless instance: no X window belongs to it, and the drawable arrives with each expose
    // event.
    NPWindowTypeDrawable = 2,
    NPWindowType_Max = 0x7FFFFFFF
} NPWindowType;

typedef struct _NPWindow {
    void *window; /* X window id, held in a pointer-sized slot */
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    void *ws_info; /* NPSetWindowCallbackStruct * */
    NPWindowType type;
} NPWindow;

typedef struct {
    int32_t type;
    Display *display;
    Visual *visual;
    Colormap colormap;
    unsigned int depth;
} NPSetWindowCallbackStruct;

// The browser owns the stream and its strings, valid until destroystream returns. end is the
// expected length in bytes, 0 when unknown, so it cannot serve as proof of an empty file. Browsers
// of older interface versions end the structure before headers.
typedef struct _NPStream {
    void *pdata;
    void *ndata;
    const char *url;
    uint32_t end;
    uint32_t lastmodified;
    void *notifyData;
    const char *headers;
} NPStream;

// A list of ranges ended by a null next. A negative offset counts back from the end of the stream.
typedef struct _NPByteRange {
    int32_t offset;
    uint32_t length;
    struct _NPByteRange *next;
} NPByteRange;

typedef struct _NPPrint NPPrint;

/* Scripting. */
typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

// UTF8Length counts bytes without a terminator, and none is promised: copy by length, never with
// strlen or strcpy.
typedef struct _NPString {
    const NPUTF8 *UTF8Characters;
    uint32_t UTF8Length;
} NPString;

typedef enum {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
    NPVariantType_Max = 0x7FFFFFFF
} NPVariantType;

// Read type before value, since it alone tells which union member is valid. With 64-bit pointers
// the union starts at offset 8 and NPString makes it 16 bytes, 24 in total.
typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject *objectValue;
    } value;
} NPVariant;

typedef NPObject *(*NPAllocateFunctionPtr)(NPP npp, NPClass *aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject *npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject *npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject *npobj, NPIdentifier name);
// args stay the caller's. A string put into result must come from memalloc and an object must be
// retained, because the receiver releases the variant. Returning false reports failure.
typedef bool (*NPInvokeFunctionPtr)(NPObject *npobj, NPIdentifier name, const NPVariant *args,
                                    uint32_t argCount, NPVariant *result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject *npobj, const NPVariant *args,
                                           uint32_t argCount, NPVariant *result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name, NPVariant *result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name,
                                         const NPVariant *value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject *npobj, NPIdentifier name);
// The array stored through value must come from memalloc: the browser frees it after reading count
// identifiers.
typedef bool (*NPEnumerationFunctionPtr)(NPObject *npobj, NPIdentifier **value,
                                         uint32_t *count);
typedef bool (*NPConstructFunctionPtr)(NPObject *npobj, const NPVariant *args,
                                       uint32_t argCount, NPVariant *result);

// Tells the browser that the class reaches through construct. A lower structVersion makes it
// ignore the later entries.
#define NP_CLASS_STRUCT_VERSION_CTOR 3

struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The common head of a scriptable object. A plug-in's own object type puts this first and adds its
// data behind it, with an allocate function that reserves the larger size. The count changes
// through retainobject and releaseobject.
struct NPObject {
    NPClass *_class;
    uint32_t referenceCount;
};

/* Plug-in side functions, as the browser calls them. */
typedef NPError (*NPP_NewProcPtr)(const char *pluginType, NPP instance, uint16_t mode,
                                  int16_t argc, char *argn[], char *argv[], NPSavedData *saved);
// The plug-in may store an NPSavedData through save; a later newp for the same page can receive it
// as saved.
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData **save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow *window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, const char *type, NPStream *stream,
                                        NPBool seekable, uint16_t *stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream *stream, NPReason reason);
// Comes after the last write and before destroystream. fname can be null when the browser could
// not produce the file.
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream *stream, const char *fname);
// Returns how many bytes the next write can take; 0 makes the browser ask again later.
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream *stream);
// Returns the bytes consumed; a negative result makes the browser abort the stream.
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream *stream, int32_t offset, int32_t len,
                                    void *buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint *platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void *event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char *url, NPReason reason,
                                     void *notifyData);
// The type behind ret_value depends on variable: a char pointer for the name and description, an
// NPBool for the Bool entries. Writing a wider type overruns the caller's storage.
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void *ret_value);
// The enumerations cross over: the browser sets NPNVariable values here, while the plug-in sets
// NPPVariable values through NPN_SetValueProcPtr.
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void *value);

// size counts bytes. Fourteen pointers follow the two 16-bit words, so the table through setvalue
// is 8 + 14 * 8 = 120 bytes with 64-bit pointers and 4 + 14 * 4 = 60 with 32-bit ones.
typedef struct _NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    void *javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
} NPPluginFuncs;

/* Browser side functions. Entries the plug-in never calls keep a generic
   pointer type: only their place in the table matters. */
typedef void (*NPN_GenericProcPtr)(void);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char *message);
typedef const char *(*NPN_UserAgentProcPtr)(NPP instance);
typedef void *(*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void *ptr);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void *ret_value);
// Boolean values travel in the pointer itself, cast to void *, not as the address of a boolean.
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void *value);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8 *name);
typedef NPObject *(*NPN_CreateObjectProcPtr)(NPP npp, NPClass *aClass);
typedef NPObject *(*NPN_RetainObjectProcPtr)(NPObject *obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject *obj);
// Runs page script, which may destroy the calling instance before this returns. A successful
// result is owned by the caller and goes back through releasevariantvalue.
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject *obj, NPString *script, NPVariant *result);
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant *variant);

// Unused entries must stay, since each one fixes the offset of those after it. With 64-bit
// pointers the table through forceredraw is 8 + 21 * 8 = 176 bytes, with 32-bit ones 88.
typedef struct _NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    NPN_GenericProcPtr geturl;
    NPN_GenericProcPtr posturl;
    NPN_GenericProcPtr requestread;
    NPN_GenericProcPtr newstream;
    NPN_GenericProcPtr write;
    NPN_GenericProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_GenericProcPtr memflush;
    NPN_GenericProcPtr reloadplugins;
    NPN_GenericProcPtr getJavaEnv;
    NPN_GenericProcPtr getJavaPeer;
    NPN_GenericProcPtr geturlnotify;
    NPN_GenericProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_GenericProcPtr invalidaterect;
    NPN_GenericProcPtr invalidateregion;
    NPN_GenericProcPtr forceredraw;
    // From here on the entries lie past NP_BROWSER_FUNCS_MIN_SIZE, so an accepted table may end
    // before them; scripting depends on the size the browser reports.
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GenericProcPtr getstringidentifiers;
    NPN_GenericProcPtr getintidentifier;
    NPN_GenericProcPtr identifierisstring;
    NPN_GenericProcPtr utf8fromidentifier;
    NPN_GenericProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_GenericProcPtr invoke;
    NPN_GenericProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GenericProcPtr getproperty;
    NPN_GenericProcPtr setproperty;
    NPN_GenericProcPtr removeproperty;
    NPN_GenericProcPtr hasproperty;
    NPN_GenericProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_GenericProcPtr setexception;
    NPN_GenericProcPtr pushpopupsenabledstate;
    NPN_GenericProcPtr poppopupsenabledstate;
    NPN_GenericProcPtr enumerate;
    NPN_GenericProcPtr pluginthreadasynccall;
    // End of the part the plug-in keeps: 45 pointers, 368 bytes with 64-bit pointers and 184 with
    // 32-bit ones.
    NPN_GenericProcPtr construct;
} NPNetscapeFuncs;

/* The byte count of a table that reaches through the given entry. */
#define NP_TABLE_SIZE_THROUGH(type, entry) (offsetof(type, entry) + sizeof(((type *)0)->entry))

/* Smallest plug-in table accepted: every entry through setvalue. */
#define NP_PLUGIN_FUNCS_MIN_SIZE NP_TABLE_SIZE_THROUGH(NPPluginFuncs, setvalue)
/* Smallest browser table accepted: every entry through forceredraw. */
#define NP_BROWSER_FUNCS_MIN_SIZE NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, forceredraw)
/* The plug-in keeps the browser's entries through construct and no further. */
#define NP_BROWSER_FUNCS_COPY_SIZE NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, construct)

/* Entry points the browser looks up by name. */
typedef const char *(*NP_GetMIMEDescriptionFunc)(void);
// Browsers may call this before NP_InitializeFunc to learn the name and description, so an answer
// cannot rely on the browser's table.
typedef NPError (*NP_GetValueFunc)(void *future, NPPVariable variable, void *value);
// On X11 both tables come in this one call: bFuncs is read, pFuncs is filled in.
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs *bFuncs, NPPluginFuncs *pFuncs);
typedef NPError (*NP_ShutdownFunc)(void);

#ifdef __cplusplus
}
#endif

#endif
