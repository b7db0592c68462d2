// The browser's side of NPAPI scripting on a real JavaScript engine (MuJS).
//
// MuJS reports errors with longjmp: the functions it calls back (methods,
// property hooks, finalizers) are written without C++ objects that own
// anything across a call that may throw.
#include "host_script.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <mujs.h>

#include "npbrowser.h"

namespace {

// The user-data tag of a JavaScript stand-in for a plug-in object.
const char npobject_tag[] = "NPObject";
const char method_failed[] = "Error calling method on NPObject.";

struct HostPage;

// A JavaScript value handed to the plug-in as an NPObject; the page's
// window object is one with no reference (the global object). Once its page
// has gone it stands for nothing.
struct JsValueObject {
    NPObject header;
    HostPage *page;
    const char *ref; // js_ref name in the page's registry; null: the global
};

// A function of the page that setTimeout asked to run later.
struct PageTimer {
    HostPage *page;
    const char *ref; // the function, in the page's registry
    XtIntervalId id;
};

struct HostPage {
    HostSession *session = nullptr;
    HostInstance *instance = nullptr;
    js_State *J = nullptr;
    NPObject *window = nullptr; // the page's own reference
    std::set<JsValueObject *> values; // handed out and not yet deallocated
    std::set<PageTimer *> timers;     // pending
    bool closing = false;
};

NPNetscapeFuncs browser; // the recording browser's entries, called directly
std::map<const HostInstance *, HostPage *> pages;

HostPage *page_of(NPP npp)
{
    if (!npp)
        return nullptr;
    auto it = pages.find(static_cast<const HostInstance *>(npp->ndata));
    return it == pages.end() || it->second->closing ? nullptr : it->second;
}

// --- JavaScript values as NPObjects ----------------------------------------

NPObject *js_value_allocate(NPP, NPClass *)
{
    return static_cast<NPObject *>(calloc(1, sizeof(JsValueObject)));
}

void js_value_deallocate(NPObject *object)
{
    JsValueObject *value = reinterpret_cast<JsValueObject *>(object);
    if (value->page) {
        if (value->ref)
            js_unref(value->page->J, value->ref);
        value->page->values.erase(value);
    }
    free(value);
}

NPClass js_value_class = {NP_CLASS_STRUCT_VERSION_CTOR, js_value_allocate, js_value_deallocate};

JsValueObject *as_js_value(NPObject *object)
{
    return object && object->_class == &js_value_class ? reinterpret_cast<JsValueObject *>(object)
                                                       : nullptr;
}

// A new NPObject for the value on the top of the stack, which it pops.
NPObject *export_js_value(HostPage *page)
{
    NPObject *object = browser.createobject(&page->instance->browser.npp, &js_value_class);
    if (!object) {
        js_pop(page->J, 1);
        return nullptr;
    }
    JsValueObject *value = reinterpret_cast<JsValueObject *>(object);
    value->page = page;
    value->ref = js_ref(page->J);
    page->values.insert(value);
    return object;
}

// --- conversions ------------------------------------------------------------

void to_variant(HostPage *page, int idx, NPVariant *v)
{
    js_State *J = page->J;
    memset(v, 0, sizeof *v);
    if (js_isundefined(J, idx)) {
        v->type = NPVariantType_Void;
    } else if (js_isnull(J, idx)) {
        v->type = NPVariantType_Null;
    } else if (js_isboolean(J, idx)) {
        v->type = NPVariantType_Bool;
        v->value.boolValue = js_toboolean(J, idx) != 0;
    } else if (js_isnumber(J, idx)) {
        double d = js_tonumber(J, idx);
        if (d >= INT32_MIN && d <= INT32_MAX && d == floor(d) && !(d == 0 && signbit(d))) {
            v->type = NPVariantType_Int32;
            v->value.intValue = static_cast<int32_t>(d);
        } else {
            v->type = NPVariantType_Double;
            v->value.doubleValue = d;
        }
    } else if (js_isstring(J, idx)) {
        const char *text = js_tostring(J, idx);
        size_t length = strlen(text);
        char *copy = static_cast<char *>(browser.memalloc(static_cast<uint32_t>(length + 1)));
        if (copy) {
            memcpy(copy, text, length + 1);
            v->type = NPVariantType_String;
            v->value.stringValue.UTF8Characters = copy;
            v->value.stringValue.UTF8Length = static_cast<uint32_t>(length);
        }
    } else if (js_isuserdata(J, idx, npobject_tag)) {
        v->type = NPVariantType_Object;
        v->value.objectValue =
            browser.retainobject(static_cast<NPObject *>(js_touserdata(J, idx, npobject_tag)));
    } else {
        js_copy(J, idx);
        NPObject *object = export_js_value(page);
        if (object) {
            v->type = NPVariantType_Object;
            v->value.objectValue = object;
        }
    }
}

void push_npobject(HostPage *page, NPObject *object);

// Pushes the variant's value; the variant stays the caller's to release.
void push_variant(HostPage *page, const NPVariant &v)
{
    js_State *J = page->J;
    switch (v.type) {
    case NPVariantType_Null:
        js_pushnull(J);
        return;
    case NPVariantType_Bool:
        js_pushboolean(J, v.value.boolValue);
        return;
    case NPVariantType_Int32:
        js_pushnumber(J, v.value.intValue);
        return;
    case NPVariantType_Double:
        js_pushnumber(J, v.value.doubleValue);
        return;
    case NPVariantType_String:
        if (v.value.stringValue.UTF8Characters && v.value.stringValue.UTF8Length <= INT32_MAX / 2)
            js_pushlstring(J, v.value.stringValue.UTF8Characters,
                           static_cast<int>(v.value.stringValue.UTF8Length));
        else
            js_pushliteral(J, "");
        return;
    case NPVariantType_Object:
        push_npobject(page, v.value.objectValue);
        return;
    default:
        js_pushundefined(J);
        return;
    }
}

NPIdentifier identifier(const char *name) { return browser.getstringidentifier(name); }

// A method of a plug-in object: `this` is its stand-in, the function's data
// the method's identifier.
void call_method(js_State *J)
{
    NPObject *object = static_cast<NPObject *>(js_touserdata(J, 0, npobject_tag));
    NPIdentifier name = js_currentfunctiondata(J);
    HostPage *page = static_cast<HostPage *>(js_getcontext(J));
    int argc = js_gettop(J) - 1;
    NPVariant *args = static_cast<NPVariant *>(calloc(argc > 0 ? argc : 1, sizeof(NPVariant)));
    if (!args)
        js_error(J, "out of memory");
    for (int i = 0; i < argc; i++)
        to_variant(page, i + 1, &args[i]);
    NPVariant result;
    memset(&result, 0, sizeof result);
    result.type = NPVariantType_Void;
    NPClass *klass = object->_class;
    bool ok = klass && klass->invoke &&
              klass->invoke(object, name, args, static_cast<uint32_t>(argc), &result);
    for (int i = 0; i < argc; i++)
        browser.releasevariantvalue(&args[i]);
    free(args);
    if (!ok)
        js_error(J, "%s", method_failed);
    push_variant(page, result);
    browser.releasevariantvalue(&result);
}

// Property reads of a stand-in: methods first, then the object's properties;
// anything else is looked up as on any object.
int stand_in_has(js_State *J, void *data, const char *name)
{
    NPObject *object = static_cast<NPObject *>(data);
    NPClass *klass = object->_class;
    NPIdentifier id = identifier(name);
    if (!klass || !id)
        return 0;
    if (klass->hasMethod && klass->hasMethod(object, id)) {
        js_newcfunctionx(J, call_method, name, 0, id, nullptr);
        return 1;
    }
    if (klass->hasProperty && klass->hasProperty(object, id) && klass->getProperty) {
        NPVariant value;
        memset(&value, 0, sizeof value);
        if (!klass->getProperty(object, id, &value))
            js_error(J, "%s", method_failed);
        push_variant(static_cast<HostPage *>(js_getcontext(J)), value);
        browser.releasevariantvalue(&value);
        return 1;
    }
    return 0;
}

int stand_in_put(js_State *J, void *data, const char *name)
{
    NPObject *object = static_cast<NPObject *>(data);
    NPClass *klass = object->_class;
    NPIdentifier id = identifier(name);
    if (!klass || !id || !klass->hasProperty || !klass->hasProperty(object, id))
        return 0;
    NPVariant value;
    to_variant(static_cast<HostPage *>(js_getcontext(J)), -1, &value);
    bool ok = klass->setProperty && klass->setProperty(object, id, &value);
    browser.releasevariantvalue(&value);
    if (!ok)
        js_error(J, "%s", method_failed);
    return 1;
}

void stand_in_finalize(js_State *, void *data) { browser.releaseobject(static_cast<NPObject *>(data)); }

// Pushes the JavaScript side of an NPObject: a value of this page as itself,
// a plug-in object as a stand-in that holds a reference of its own.
void push_npobject(HostPage *page, NPObject *object)
{
    js_State *J = page->J;
    if (!object) {
        js_pushnull(J);
        return;
    }
    if (JsValueObject *value = as_js_value(object)) {
        if (value->page != page)
            js_pushundefined(J);
        else if (value->ref)
            js_getregistry(J, value->ref);
        else
            js_pushglobal(J);
        return;
    }
    js_getglobal(J, "Object");
    js_getproperty(J, -1, "prototype");
    js_rot2pop1(J);
    js_newuserdatax(J, npobject_tag, browser.retainobject(object), stand_in_has, stand_in_put,
                    nullptr, stand_in_finalize);
}

// --- the page's own functions ----------------------------------------------

void page_print(js_State *J)
{
    HostPage *page = static_cast<HostPage *>(js_getcontext(J));
    int top = js_gettop(J);
    for (int i = 1; i < top; i++)
        js_tostring(J, i); // may throw: nothing is owned yet
    std::string line;
    for (int i = 1; i < top; i++) {
        if (i > 1)
            line += ' ';
        line += js_tostring(J, i);
    }
    host_say("script: %d %s", page->instance->index, line.c_str());
    js_pushundefined(J);
}

// As when a page removes the plug-in's element: the instance is destroyed
// at once, from inside the script.
void page_remove_plugin(js_State *J)
{
    HostPage *page = static_cast<HostPage *>(js_getcontext(J));
    host_destroy_instance(page->session, page->instance);
    js_pushundefined(J);
}

void run_page_function(HostPage *page, const char *ref);

void on_page_timer(XtPointer data, XtIntervalId *)
{
    PageTimer *timer = static_cast<PageTimer *>(data);
    HostPage *page = timer->page;
    page->timers.erase(timer);
    const char *ref = timer->ref;
    delete timer;
    run_page_function(page, ref);
    js_unref(page->J, ref);
}

// setTimeout(function, ms): the function runs from the event loop, as long
// as the page is there.
void page_set_timeout(js_State *J)
{
    HostPage *page = static_cast<HostPage *>(js_getcontext(J));
    if (!js_iscallable(J, 1))
        js_typeerror(J, "setTimeout wants a function");
    double ms = js_isnumber(J, 2) ? js_tonumber(J, 2) : 0;
    unsigned long delay = ms > 0 && ms < 3600000 ? static_cast<unsigned long>(ms) : 0;
    js_copy(J, 1);
    const char *ref = js_ref(J);
    PageTimer *timer = new PageTimer{page, ref, 0};
    timer->id = XtAppAddTimeOut(page->session->app, delay, on_page_timer, timer);
    page->timers.insert(timer);
    js_pushundefined(J);
}

void define_number(js_State *J, const char *name, double value)
{
    js_pushnumber(J, value);
    js_setproperty(J, -2, name);
}

void define_page_globals(HostPage *page)
{
    js_State *J = page->J;
    js_newcfunction(J, page_print, "print", 0);
    js_setglobal(J, "print");
    js_newcfunction(J, page_remove_plugin, "removePlugin", 0);
    js_setglobal(J, "removePlugin");
    js_newcfunction(J, page_set_timeout, "setTimeout", 2);
    js_setglobal(J, "setTimeout");
    static const char *const global_names[] = {"window", "top", "self"};
    for (const char *name : global_names) {
        js_pushglobal(J);
        js_setglobal(J, name);
    }
    Display *display = page->session->display;
    int screen = display ? DefaultScreen(display) : 0;
    js_newobject(J);
    define_number(J, "width", display ? DisplayWidth(display, screen) : 0);
    define_number(J, "height", display ? DisplayHeight(display, screen) : 0);
    js_setglobal(J, "screen");
}

// --- evaluation ---------------------------------------------------------------

std::string describe(const NPVariant &v)
{
    switch (v.type) {
    case NPVariantType_Void:
        return "void";
    case NPVariantType_Null:
        return "null";
    case NPVariantType_Bool:
        return v.value.boolValue ? "bool true" : "bool false";
    case NPVariantType_Int32:
        return "int32 " + std::to_string(v.value.intValue);
    case NPVariantType_Double:
        return "double " + std::to_string(v.value.doubleValue);
    case NPVariantType_String:
        return "string \"" +
               std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length) + "\"";
    case NPVariantType_Object:
        return "object";
    default:
        return "type " + std::to_string(static_cast<int>(v.type));
    }
}

// Runs the function on the top of the stack; false, with the error's text in
// *error, when it throws.
bool protected_call(js_State *J, std::string *error)
{
    js_pushundefined(J);
    if (js_pcall(J, 0) == 0)
        return true;
    *error = js_trystring(J, -1, "error");
    js_pop(J, 1);
    return false;
}

bool page_evaluate(NPP npp, NPObject *object, NPString *script, NPVariant *result)
{
    HostPage *page = page_of(npp);
    JsValueObject *target = as_js_value(object);
    if (!page || !target || target->page != page || !script || !result)
        return false;
    std::string source = script->UTF8Characters
                             ? std::string(script->UTF8Characters, script->UTF8Length)
                             : std::string();
    const int index = page->instance->index;
    js_State *J = page->J;
    std::string error;
    if (js_ploadstring(J, "[evaluate]", source.c_str()) != 0) {
        error = js_trystring(J, -1, "error");
        js_pop(J, 1);
        host_say("evaluate: %d \"%s\" -> error %s", index, source.c_str(), error.c_str());
        return false;
    }
    if (!protected_call(J, &error)) {
        host_say("evaluate: %d \"%s\" -> error %s", index, source.c_str(), error.c_str());
        return false;
    }
    // The page may have gone while the script ran.
    if (!page_of(npp)) {
        host_say("evaluate: %d \"%s\" -> page gone", index, source.c_str());
        return false;
    }
    to_variant(page, -1, result);
    js_pop(J, 1);
    host_say("evaluate: %d \"%s\" -> %s", index, source.c_str(), describe(*result).c_str());
    return true;
}

// Calls a function of the page's registry with no arguments, reporting what
// it throws.
void run_page_function(HostPage *page, const char *ref)
{
    js_State *J = page->J;
    std::string error;
    js_getregistry(J, ref);
    if (protected_call(J, &error))
        js_pop(J, 1);
    else
        host_say("script-error: %d %s", page->instance->index, error.c_str());
}

NPObject *page_window_object(NPP npp)
{
    HostPage *page = page_of(npp);
    return page && page->window ? browser.retainobject(page->window) : nullptr;
}

bool read_text(const std::string &path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

std::string host_page_script_path(const std::string &document)
{
    std::string::size_type slash = document.rfind('/');
    std::string::size_type dot = document.rfind('.');
    bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_extension ? document.substr(0, dot) : document) + ".js";
}

void host_script_attach(HostSession *)
{
    browser_fill_table(&browser, sizeof browser);
    browser_record.window_object_hook = page_window_object;
    browser_record.evaluate_hook = page_evaluate;
}

void host_page_open(HostSession *session, HostInstance *instance)
{
    if (pages.count(instance))
        return;
    js_State *J = js_newstate(nullptr, nullptr, 0);
    if (!J) {
        host_say("script-error: %d no script engine", instance->index);
        return;
    }
    HostPage *page = new HostPage;
    page->session = session;
    page->instance = instance;
    page->J = J;
    js_setcontext(J, page);
    define_page_globals(page);
    pages[instance] = page;
    page->window = browser.createobject(&instance->browser.npp, &js_value_class);
    if (JsValueObject *window = as_js_value(page->window)) {
        window->page = page;
        page->values.insert(window);
    }
}

void host_page_run_script(HostSession *, HostInstance *instance)
{
    auto it = pages.find(instance);
    if (it == pages.end())
        return;
    HostPage *page = it->second;
    std::string path = host_page_script_path(instance->doc->path);
    std::string source;
    if (!read_text(path, &source))
        return; // the document has no page script
    host_say("page-script: %d %s", instance->index, path.c_str());
    js_State *J = page->J;
    if (instance->live) {
        NPObject *object = nullptr;
        NPP npp = &instance->browser.npp;
        NPError err = page->session->plugin.funcs.getvalue
                          ? page->session->plugin.funcs.getvalue(npp, NPPVpluginScriptableNPObject,
                                                                 &object)
                          : NPERR_GENERIC_ERROR;
        host_say("scriptable: %d -> %d", instance->index, err);
        if (err == NPERR_NO_ERROR && object) {
            push_npobject(page, object);
            browser.releaseobject(object); // the stand-in holds its own
            js_setglobal(J, "plugin");
        }
    }
    std::string error;
    if (js_ploadstring(J, path.c_str(), source.c_str()) != 0) {
        error = js_trystring(J, -1, "error");
        js_pop(J, 1);
    } else if (protected_call(J, &error)) {
        js_pop(J, 1);
    }
    if (!error.empty())
        host_say("script-error: %d %s", instance->index, error.c_str());
}

void host_page_close(HostSession *, HostInstance *instance)
{
    auto it = pages.find(instance);
    if (it == pages.end())
        return;
    HostPage *page = it->second;
    page->closing = true;
    for (PageTimer *timer : page->timers) {
        XtRemoveTimeOut(timer->id);
        delete timer;
    }
    page->timers.clear();
    // Values the plug-in still holds stand for nothing from now on.
    for (JsValueObject *value : page->values)
        value->page = nullptr;
    page->values.clear();
    if (page->window)
        browser.releaseobject(page->window);
    page->window = nullptr;
    js_freestate(page->J); // stand-ins give their plug-in objects back
    pages.erase(it);
    delete page;
}
