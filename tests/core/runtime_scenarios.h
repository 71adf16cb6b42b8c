// The runtime scenarios that the board test image can run, shared by the image and the host
// test: the host writes the scenario's number into backup SRAM before the boot (offset 0x100),
// and for the benchmark a count as two bytes after it, low byte first.
#pragma once

#define RUNTIME_SCENARIOS(X)                                                                       \
    X(log_entry)                                                                                   \
    X(log_from_interrupt)                                                                          \
    X(log_threads_do_not_interleave)                                                               \
    X(heap_figures)                                                                                \
    X(heap_zero_size_crash)                                                                        \
    X(heap_calloc_overflow_crash)                                                                  \
    X(heap_in_interrupt_crash)                                                                     \
    X(heap_double_free_crash)                                                                      \
    X(sync_basics)                                                                                 \
    X(sync_recursive_mutex)                                                                        \
    X(sync_event_flag_limit_crash)                                                                 \
    X(sync_kernel_timer)                                                                           \
    X(sync_semaphore_space_null_crash)                                                             \
    X(sync_queue_space_null_crash)                                                                 \
    X(sync_kernel_timer_zero_crash)                                                                \
    X(record_open_waits_for_create)                                                                \
    X(record_timeouts)                                                                             \
    X(record_close_unopened_crash)                                                                 \
    X(record_create_twice_crash)                                                                   \
    X(pubsub_order)                                                                                \
    X(pubsub_unsubscribe_during_publish)                                                           \
    X(pubsub_unsubscribe_unknown_crash)                                                            \
    X(state_acquire_timeout_crash)                                                                 \
    X(state_release_unacquired_crash)                                                              \
    X(loop_prefilled_queue)                                                                        \
    X(loop_one_item_per_iteration)                                                                 \
    X(loop_unsubscribe_in_own_callback)                                                            \
    X(loop_stop_with_waiting_items)                                                                \
    X(loop_stop_keeps_other_events)                                                                \
    X(loop_free_keeps_other_loops_signal)                                                          \
    X(loop_free_with_waiting_items_crash)                                                          \
    X(loop_custom_events_merge)                                                                    \
    X(loop_subscribe_from_other_thread_crash)                                                      \
    X(loop_second_in_subscriber_crash)                                                             \
    X(loop_unsubscribe_unknown_crash)                                                              \
    X(loop_once_subscription)                                                                      \
    X(loop_edge_and_level)                                                                         \
    X(loop_notified_from_interrupt)                                                                \
    X(loop_stream_buffer_trigger_level)                                                            \
    X(loop_timer_between_busy_items)                                                               \
    X(timer_start_then_stop)                                                                       \
    X(timer_start_twice)                                                                           \
    X(timer_periodic_keeps_phase)                                                                  \
    X(timer_same_tick_order)                                                                       \
    X(timer_is_running)                                                                            \
    X(timer_restart_resets_phase)                                                                  \
    X(timer_tick_catch_up)                                                                         \
    X(timer_free_in_own_callback)                                                                  \
    X(timer_request_after_free_crash)                                                              \
    X(timer_restart_never_started_crash)                                                           \
    X(bench_loop_dispatch)

enum RuntimeScenario {
#define RUNTIME_SCENARIO_ENUM(name) RuntimeScenario_##name,
    RUNTIME_SCENARIOS(RUNTIME_SCENARIO_ENUM)
#undef RUNTIME_SCENARIO_ENUM
        RuntimeScenarioCount
};
