/*
 * The interface of libqj_msg64, the client of the messaging bridge: set-up,
 * the alarm and event channels (list, create, connect, disconnect), the
 * publishing of notifications and the forwarding of the library's log lines.
 *
 * Every function answers 0 for success and 1 or 2 for failure. Strings are
 * NUL-terminated and stay owned by the caller; the library copies what it
 * sends. The only storage handed out is the name array of
 * ns_available_channels, which the caller frees with free() (every name,
 * then the array).
 *
 * The library starts no thread of its own and takes no lock: call it from one
 * thread at a time. The enumerations have int as their underlying type, so
 * any int value may be passed where they are taken. The header is plain C as
 * well as C++.
 */
#ifndef NS_CLIENT_H
#define NS_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
#define NS_INT_ENUM : int
extern "C" {
#else
#define NS_INT_ENUM
#endif

/* Channel kind: 0 is the alarm kind, every other value counts as the event kind. */
typedef enum ns_channel_type NS_INT_ENUM {
    NS_ALARM_CHANNEL = 0,
    NS_EVENT_CHANNEL = 1
} ns_channel_type;

/* Kind of a pair value; selects the member of ns_nvpair.value. */
typedef enum ns_value_type NS_INT_ENUM {
    NS_SHORT = 0,
    NS_LONG = 1,      /* 64-bit */
    NS_FLOAT = 2,
    NS_DOUBLE = 3,
    NS_STRING = 4,
    NS_BOOLEAN = 5,
    NS_LONG_LONG = 6  /* 64-bit */
} ns_value_type;

/* Level of a line handed to the log callback. */
typedef enum ns_log_level NS_INT_ENUM {
    NS_LOG_DEBUG = 0,
    NS_LOG_INFO = 1,
    NS_LOG_AUDIT = 2,
    NS_LOG_WARNING = 3,
    NS_LOG_ERROR = 4,
    NS_LOG_FATAL = 5
} ns_log_level;

/* One typed name/value pair. */
typedef struct ns_nvpair {
    char *name;
    int type; /* an ns_value_type code */
    union {
        int16_t short_value;     /* NS_SHORT */
        int64_t long_value;      /* NS_LONG */
        float float_value;       /* NS_FLOAT */
        double double_value;     /* NS_DOUBLE */
        char *string_value;      /* NS_STRING */
        int boolean_value;       /* NS_BOOLEAN: nonzero is true */
        int64_t long_long_value; /* NS_LONG_LONG */
    } value;
} ns_nvpair;

/*
 * One notification. The three names are carried for the caller; only the
 * data and header pairs reach the bridge.
 */
typedef struct ns_notification {
    char *domain_name;
    char *type_name;
    char *event_name;
    int16_t n_header;
    ns_nvpair *header; /* may be null when n_header is 0 */
    int16_t n_data;
    ns_nvpair *data;
} ns_notification;

/* One event type: domain name and type name. */
typedef struct ns_event_type {
    char *domain_name;
    char *type_name;
} ns_event_type;

/*
 * The sink of the library's lines. The text belongs to the library and lives
 * only during the call; the result is not examined.
 */
typedef int (*ns_log_callback)(ns_log_level level, const char *text);
typedef int (*ns_disconnection_callback)(const char *channel, ns_channel_type type);
typedef int (*ns_subscription_change_callback)(const char *channel, ns_channel_type type,
                                               ns_event_type *added, int n_added,
                                               ns_event_type *removed, int n_removed);

/*
 * Starts the ORB from argv (the naming service is given there, for example
 * "-ORBInitRef" "NameService=corbaloc::host:port/NameService") and finds the
 * bridge through the naming service. 0 ready, 1 failure.
 */
int ns_initialise(int argc, char **argv, ns_log_callback log_callback,
                  ns_disconnection_callback disconnection_callback,
                  ns_subscription_change_callback subscription_change_callback);

/* 0 created or already listed, 1 failure. */
int ns_create_channel(const char *channel, ns_channel_type type, ns_nvpair *properties, int n_properties);

/* 0 connected or already listed, 1 failure. */
int ns_connect_to_channel(const char *channel, ns_channel_type type);

/* 0 disconnected, 1 failure, 2 channel not listed. */
int ns_disconnect_from_channel(const char *channel, ns_channel_type type);

/*
 * 0 with *names (heap array of *count heap strings, allocated also when the
 * count is 0) and *count set; 1 failure with both outputs untouched.
 */
int ns_available_channels(ns_channel_type type, char ***names, int *count);

/*
 * Publishes each notification by itself. 0 nothing failed; 1 the last
 * failure was an exception; 2 the channel is not listed or the last failure
 * was a nonzero answer of the bridge.
 */
int ns_push_notification(const char *channel, ns_channel_type type, ns_notification *notifications, int count);

/* Accepted and ignored: always 0. */
int ns_publisher_offer_change(const char *channel, ns_channel_type type, ns_event_type *added, int n_added,
                              ns_event_type *removed, int n_removed);

#ifdef __cplusplus
}
#endif

#endif
