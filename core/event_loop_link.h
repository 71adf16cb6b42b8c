// How a synchronisation object and the event loop meet: every subscribable object embeds a
// link that names the loop subscriptions waiting for its In and Out events, and after each
// operation that a waiter could observe, notifies it.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void MavoEventLoopObject;
typedef struct MavoEventLoopItem MavoEventLoopItem;

typedef enum {
    MavoEventLoopEventIn = 0x00000001,  // something can be taken
    MavoEventLoopEventOut = 0x00000002, // something can be put
    MavoEventLoopEventMask = 0x00000003,
    MavoEventLoopEventFlagEdge = 0x00000004, // call once per notification
    MavoEventLoopEventFlagOnce = 0x00000008, // remove the subscription when it fires
    MavoEventLoopEventFlagMask = 0xFFFFFFFC,
    MavoEventLoopEventReserved = 0xFFFFFFFF,
} MavoEventLoopEvent;

typedef struct {
    MavoEventLoopItem* item_in;
    MavoEventLoopItem* item_out;
} MavoEventLoopLink;

typedef struct {
    MavoEventLoopLink* (*get_link)(MavoEventLoopObject* object);
    bool (*get_level)(MavoEventLoopObject* object, MavoEventLoopEvent event);
} MavoEventLoopContract;

// Any context, interrupts included.
void mavo_event_loop_link_notify(MavoEventLoopLink* link, MavoEventLoopEvent event);

#ifdef __cplusplus
}
#endif
