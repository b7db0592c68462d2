/*
 * Registers a Composite subclass with Xt that adds no instance fields, resources or actions. Xt
 * reaches the three procedures here through the class record: on a child's geometry request, on a
 * change in the managed set and on a resize of the board. None of them moves a child.
 */
#include "host_board.h"

#include <X11/IntrinsicP.h>
#include <X11/CompositeP.h>

// The reply stays unfilled because Xt reads it only with XtGeometryAlmost. Overlapping or
// off-board geometry is granted too.
static XtGeometryResult board_geometry_manager(Widget, XtWidgetGeometry *, XtWidgetGeometry *)
{
    // The children own their geometry; Xt applies the request on Yes.
    return XtGeometryYes;
}

// Xt calls this after children are managed or unmanaged, usually to lay them out; doing nothing
// keeps their geometry.
static void board_change_managed(Widget) {}

// A new board size is not passed on, so a smaller board clips its children.
static void board_resize(Widget) {}

// Entries match by position and must follow the field order of CoreClassPart and
// CompositeClassPart. Xt writes to the record when it initializes the class, replacing the
// XtInherit values with the superclass's procedures, so it cannot be const. widget_size must grow
// if instance fields are added.
static CompositeClassRec board_class_record = {
    // core_class
    {
        reinterpret_cast<WidgetClass>(&compositeClassRec), // superclass
        const_cast<char *>("HostBoard"),                   // class_name
        sizeof(CompositeRec),                              // widget_size
        nullptr,                                           // class_initialize
        nullptr,                                           // class_part_initialize
        False,                                             // class_inited
        nullptr,                                           // initialize
        nullptr,                                           // initialize_hook
        XtInheritRealize,                                  // realize
        nullptr,                                           // actions
        0,                                                 // num_actions
        nullptr,                                           // resources
        0,                                                 // num_resources
        NULLQUARK,                                         // xrm_class
        True,                                              // compress_motion
        XtExposeCompressMultiple,                          // compress_exposure
        True,                                              // compress_enterleave
        False,                                             // visible_interest
        nullptr,                                           // destroy
        board_resize,                                      // resize
        nullptr,                                           // expose
        nullptr,                                           // set_values
        nullptr,                                           // set_values_hook
        XtInheritSetValuesAlmost,                          // set_values_almost
        nullptr,                                           // get_values_hook
        nullptr,                                           // accept_focus
        XtVersion,                                         // version
        nullptr,                                           // callback_private
        nullptr,                                           // tm_table
        XtInheritQueryGeometry,                            // query_geometry
        XtInheritDisplayAccelerator,                       // display_accelerator
        nullptr,                                           // extension
    },
    // composite_class
    {
        board_geometry_manager, // geometry_manager
        board_change_managed,   // change_managed
        XtInheritInsertChild,   // insert_child
        XtInheritDeleteChild,   // delete_child
        nullptr,                // extension
    },
};

// The cast holds because CompositeClassRec begins with the core part that a WidgetClass points to.
WidgetClass hostBoardWidgetClass = reinterpret_cast<WidgetClass>(&board_class_record);
