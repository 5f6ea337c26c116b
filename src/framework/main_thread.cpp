/*
 * Hands a task to the default main context as a one-shot idle source that owns a heap copy of the
 * task.
 */
#include "framework/main_thread.hpp"

#include <glib.h>

namespace framework::detail {
namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void post_to_main(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    // Raised from idle priority so the task runs among ordinary events, not only when the loop has
    // nothing else to do.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &run_task, new Task(std::move(task)), &delete_task);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace framework::detail
