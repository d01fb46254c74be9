#pragma once

// The C interface every extension module library ("libyvo<name>.so") exports.
// Messages cross as Qt maps, so a module is built against the same Qt as the
// core. A map passed in belongs to the caller and is valid only during the
// call. A map passed out through QVariantMap** is created by the module and
// released by the module's yvo_free; the caller sets the pointer to null
// before each call. All entry points may be called from any thread at once.

#include <QtCore/QVariantMap>
#include <QtCore/QtGlobal>

extern "C" {

// Delivers one event of a subscription, on a thread of the module. The event
// map belongs to the module and is valid only during the call; the context is
// the one given to yvo_book.
typedef void (*yvo_callback)(QVariantMap* event, void* context);

// Negative result: set-up failed; the output map then carries "error".
typedef qint16 (*yvo_setup_fn)(QVariantMap* setup, QVariantMap** output);
// The answer carries "rc" (negative = failure), "output" and "error".
typedef qint16 (*yvo_invoke_fn)(const QVariantMap* message, QVariantMap** output);
typedef qint16 (*yvo_book_fn)(const QVariantMap* message, yvo_callback callback, void* context,
                              QVariantMap** output);
// Cancels every subscription of the message's event with this callback.
typedef qint16 (*yvo_unbook_fn)(const QVariantMap* message, yvo_callback callback, QVariantMap** output);
// Optional. Cancels only the subscriptions of the message's event with this
// callback and this context, so that one subscriber can leave while others
// sharing the callback stay; a delivery to them running on another thread
// has ended when it returns.
typedef qint16 (*yvo_unbook_context_fn)(const QVariantMap* message, yvo_callback callback, void* context,
                                        QVariantMap** output);
typedef void (*yvo_free_fn)(QVariantMap** output);
// Optional. Afterwards no callback is delivered any more.
typedef void (*yvo_teardown_fn)();

} // extern "C"
