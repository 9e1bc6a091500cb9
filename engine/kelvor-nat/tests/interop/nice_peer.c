/* An ICE peer over libnice for the agent's interop test: one stream with one
 * component on the given address. It prints its credentials and candidates,
 * reads the other side's, runs its checks, and reports the pair it selected:
 *
 *   nice_peer controlling|controlled ADDRESS
 *   out: "ufrag U", "pwd P", "cand VALUE"..., "done"
 *   in:  "ufrag U", "pwd P", "cand VALUE"..., "done"
 *   out: "selected LOCAL-IP LOCAL-PORT REMOTE-IP REMOTE-PORT", or "failed"
 *
 * After reporting it keeps answering (consent) until its input closes or 20 s pass.
 */
#include <nice/agent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs one libnice agent on a GLib main loop that is entered twice: first until candidate
   gathering ends, then, once the other side's description has been read from stdin, until the
   input closes or the timer fires. Between the two runs main talks over stdin and stdout with
   plain blocking calls. The callbacks share the static loop, agent and stream id, and the reported
   flag stops a later state change from printing a second result. */
static GMainLoop *loop;
static NiceAgent *agent;
static guint stream_id;
/* Lets main skip the first loop run if the signal already came during
   nice_agent_gather_candidates. Quitting a loop that is not running has no effect, so without the
   flag main would wait for a signal that is past. */
static gboolean gathered;
static gboolean reported;

static void on_gathering_done(NiceAgent *a, guint stream, gpointer data) {
    (void)a; (void)stream; (void)data;
    gathered = TRUE;
    g_main_loop_quit(loop);
}

static void report(void) {
    NiceCandidate *local = NULL, *remote = NULL;
    if (reported) return;
    /* Returning without a pair leaves reported unset, so a later READY can try again. */
    if (!nice_agent_get_selected_pair(agent, stream_id, 1, &local, &remote)) return;
    char l[NICE_ADDRESS_STRING_LEN], r[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&local->addr, l);
    nice_address_to_string(&remote->addr, r);
    printf("selected %s %u %s %u\n", l, nice_address_get_port(&local->addr), r, nice_address_get_port(&remote->addr));
    /* Stdout is a pipe in the test and therefore fully buffered; unflushed, the line would not
       reach the reader while the helper keeps running. */
    fflush(stdout);
    reported = TRUE;
}

static void on_state(NiceAgent *a, guint stream, guint component, guint state, gpointer data) {
    (void)a; (void)stream; (void)component; (void)data;
    if (state == NICE_COMPONENT_STATE_READY) report();
    /* A failure after a pair was printed is ignored; one before it sets reported, so a later READY
       prints nothing. */
    if (state == NICE_COMPONENT_STATE_FAILED && !reported) {
        printf("failed\n");
        fflush(stdout);
        reported = TRUE;
    }
}

/* The empty body still matters: attaching a receive callback is what makes libnice read the
   component's sockets, and with them the STUN packets of the checks. */
static void on_receive(NiceAgent *a, guint stream, guint component, guint len, gchar *buf, gpointer data) {
    (void)a; (void)stream; (void)component; (void)len; (void)buf; (void)data;
}

static gboolean on_input(GIOChannel *source, GIOCondition cond, gpointer data) {
    (void)source; (void)data;
    char line[512];
    /* Lines that arrive after "done" are read and dropped. End of file, or a hang-up without
       G_IO_IN, falls through to end the loop, and FALSE removes the watch. */
    if ((cond & G_IO_IN) && fgets(line, sizeof line, stdin)) return TRUE;
    g_main_loop_quit(loop);
    return FALSE;
}

static gboolean on_deadline(gpointer data) {
    (void)data;
    if (!reported) {
        printf("failed\n");
        fflush(stdout);
    }
    g_main_loop_quit(loop);
    return FALSE;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: nice_peer controlling|controlled ADDRESS\n");
        return 2;
    }
    const gboolean controlling = strcmp(argv[1], "controlling") == 0;
    loop = g_main_loop_new(NULL, FALSE);
    agent = nice_agent_new(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245);
    /* With no STUN or TURN server set either, gathering is left with UDP host candidates. */
    g_object_set(agent, "controlling-mode", controlling, "upnp", FALSE, "ice-tcp", FALSE, NULL);
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, argv[2])) return 2;
    /* Naming an address keeps libnice from gathering on all local interfaces. */
    nice_agent_add_local_address(agent, &address);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), NULL);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state), NULL);
    stream_id = nice_agent_add_stream(agent, 1);
    nice_agent_attach_recv(agent, stream_id, 1, g_main_loop_get_context(loop), on_receive, NULL);
    if (!nice_agent_gather_candidates(agent, stream_id)) return 3;
    /* Timers are dispatched only while the loop runs, so a limit that passes during the blocking
       reads below takes effect when the second run starts. */
    g_timeout_add_seconds(20, on_deadline, NULL);
    if (!gathered) g_main_loop_run(loop);

    gchar *ufrag = NULL, *pwd = NULL;
    nice_agent_get_local_credentials(agent, stream_id, &ufrag, &pwd);
    printf("ufrag %s\npwd %s\n", ufrag, pwd);
    GSList *locals = nice_agent_get_local_candidates(agent, stream_id, 1);
    for (GSList *i = locals; i; i = i->next) {
        gchar *sdp = nice_agent_generate_local_candidate_sdp(agent, i->data);
        /* The protocol carries the bare value: "a=candidate:1 1 UDP ..." goes out as "cand 1 1 UDP
           ...". Reading does the reverse and puts the prefix back before parsing. */
        const char *value = g_str_has_prefix(sdp, "a=candidate:") ? sdp + strlen("a=candidate:") : sdp;
        printf("cand %s\n", value);
        g_free(sdp);
    }
    printf("done\n");
    fflush(stdout);

    char line[512];
    char remote_ufrag[300] = "", remote_pwd[300] = "";
    GSList *remotes = NULL;
    while (fgets(line, sizeof line, stdin)) {
        /* strcspn gives the index of the first CR or LF, or the length if there is none, so the
           write stays within the string. */
        line[strcspn(line, "\r\n")] = 0;
        if (strncmp(line, "ufrag ", 6) == 0) g_strlcpy(remote_ufrag, line + 6, sizeof remote_ufrag);
        else if (strncmp(line, "pwd ", 4) == 0) g_strlcpy(remote_pwd, line + 4, sizeof remote_pwd);
        else if (strncmp(line, "cand ", 5) == 0) {
            gchar *sdp = g_strconcat("a=candidate:", line + 5, NULL);
            NiceCandidate *c = nice_agent_parse_remote_candidate_sdp(agent, stream_id, sdp);
            g_free(sdp);
            if (c) remotes = g_slist_append(remotes, c);
        } else if (strcmp(line, "done") == 0) break;
    }
    /* Credentials go in before the candidates, because the checks those candidates start are
       authenticated with them. */
    nice_agent_set_remote_credentials(agent, stream_id, remote_ufrag, remote_pwd);
    nice_agent_set_remote_candidates(agent, stream_id, 1, remotes);
    GIOChannel *input = g_io_channel_unix_new(0);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);
    g_main_loop_run(loop);

    /* Both lists and their candidates belong to main: libnice copies the remote ones it is given
       and hands out copies of the local ones. */
    g_slist_free_full(remotes, (GDestroyNotify)nice_candidate_free);
    g_slist_free_full(locals, (GDestroyNotify)nice_candidate_free);
    g_free(ufrag);
    g_free(pwd);
    g_object_unref(agent);
    g_main_loop_unref(loop);
    return 0;
}
