/*
 * A C program against the notification library's header: the records and
 * functions are usable from C. Without a bridge every remote call answers 1;
 * the offer answers 0.
 */
#include "ns_client.h"

#include <stdio.h>

int main(void)
{
    ns_nvpair pair;
    ns_notification note;
    ns_event_type type;
    ns_channel_type kind = NS_EVENT_CHANNEL;
    pair.name = "count";
    pair.type = NS_STRING;
    pair.value.string_value = "1";
    note.domain_name = "d";
    note.type_name = "t";
    note.event_name = "e";
    note.n_header = 0;
    note.header = NULL;
    note.n_data = 1;
    note.data = &pair;
    type.domain_name = "d";
    type.type_name = "t";
    if (ns_push_notification("c", kind, &note, 1) != 1) {
        fprintf(stderr, "push without a bridge did not answer 1\n");
        return 1;
    }
    if (ns_publisher_offer_change("c", kind, &type, 1, NULL, 0) != 0) {
        fprintf(stderr, "the offer did not answer 0\n");
        return 1;
    }
    return 0;
}
