#pragma once

// The entry points a module of ours defines, declared once with the types of
// yvomodule.h: a definition whose signature drifts no longer compiles.

#include "common/extension/yvomodule.h"

extern "C" {

Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output);
Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output);
Q_DECL_EXPORT qint16 yvo_book(const QVariantMap* message, yvo_callback callback, void* context,
                              QVariantMap** output);
Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap* message, yvo_callback callback, QVariantMap** output);
Q_DECL_EXPORT qint16 yvo_unbook_context(const QVariantMap* message, yvo_callback callback, void* context,
                                        QVariantMap** output);
Q_DECL_EXPORT void yvo_free(QVariantMap** output);
Q_DECL_EXPORT void yvo_teardown();

} // extern "C"
