/*
 * Stand-ins, for the statically linked gateway, of three libraries that the
 * distribution ships only as shared objects: Kerberos GSS-API (libgssapi_krb5),
 * OpenLDAP (libldap, liblber) and p11-kit.
 *
 * The static archives of libcurl and libpq are built with Kerberos and LDAP
 * support, and that of GnuTLS (pulled in by libmicrohttpd's HTTPS code and by
 * librtmp) with PKCS#11 support, so their objects name these functions even
 * though the gateway never asks for them: it speaks HTTP(S) through libcurl
 * with password, token or certificate authentication, logs in to PostgreSQL
 * with passwords over TLS, and serves plain HTTP on its health port. Every
 * stand-in fails the way the real library fails when the facility is not
 * configured (no credentials, no server, no module), so a request that would
 * need one gets a clear error from the calling library instead of a crash:
 *
 *  - libpq sees no Kerberos credentials, so "gssencmode=prefer" goes on
 *    without GSS encryption and a server that demands GSS authentication is
 *    refused with "GSSAPI name import error: ...";
 *  - libcurl's Negotiate, Kerberos FTP and SOCKS5-GSSAPI methods fail, and its
 *    ldap:// handler cannot parse an LDAP URL;
 *  - libpq's LDAP service look-up fails with "could not create LDAP structure";
 *  - GnuTLS finds no PKCS#11 modules and no PKCS#11 URIs.
 *
 * The prototypes come from the libraries' own headers, so a mismatch with what
 * the archives expect fails the build.
 */

#define LDAP_DEPRECATED 1
/* Has to stand before the p11-kit includes, as macros of this kind only affect headers read after
   them. The same goes for LDAP_DEPRECATED and ldap.h, which otherwise hides old calls such as
   ldap_init and ldap_simple_bind. */
#define P11_KIT_FUTURE_UNSTABLE_API 1

#include <gssapi/gssapi.h>
#include <lber.h>
#include <ldap.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pin.h>
#include <p11-kit/uri.h>
#include <stddef.h>
#include <string.h>

/* ---- GSS-API (RFC 2744) ---------------------------------------------- */

static const char kNoKerberos[] = "Kerberos (GSS-API) is not available in this program";

/* The length counts the ten bytes of the identifier and leaves out the NUL that the string literal
   adds. */
static gss_OID_desc hostbased_service_oid = {10, (void *)"\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"};
/* This is a variable, not a function, so callers link against its address and read the pointer.
   The descriptor it points to is static and lives as long as the program. */
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &hostbased_service_oid;

/* The minor status is set to 0 throughout, so the reason for a failure is carried by the returned
   major status alone. NULL is accepted. */
static void clear_minor(OM_uint32 *minor_status) {
  if (minor_status != NULL) *minor_status = 0;
}

/* Empties a buffer without freeing what it held. GSS_C_NO_BUFFER, the null buffer, is accepted
   because callers pass it for outputs they don't want. */
static void clear_buffer(gss_buffer_t buffer) {
  if (buffer != GSS_C_NO_BUFFER) {
    buffer->length = 0;
    buffer->value = NULL;
  }
}

/* Reports that no credentials were found. The outputs are filled in although the call fails, so a
   caller that later releases the handle works on a defined empty value. */
OM_uint32 gss_acquire_cred(OM_uint32 *minor_status, gss_name_t desired_name, OM_uint32 time_req,
                           gss_OID_set desired_mechs, gss_cred_usage_t cred_usage,
                           gss_cred_id_t *output_cred_handle, gss_OID_set *actual_mechs,
                           OM_uint32 *time_rec) {
  (void)desired_name, (void)time_req, (void)desired_mechs, (void)cred_usage;
  clear_minor(minor_status);
  if (output_cred_handle != NULL) *output_cred_handle = GSS_C_NO_CREDENTIAL;
  if (actual_mechs != NULL) *actual_mechs = GSS_C_NO_OID_SET;
  if (time_rec != NULL) *time_rec = 0;
  return GSS_S_NO_CRED;
}

/* Succeeds because gss_acquire_cred never hands out a credential, so there is nothing to free.
   Resetting the handle makes a repeated release harmless. */
OM_uint32 gss_release_cred(OM_uint32 *minor_status, gss_cred_id_t *cred_handle) {
  clear_minor(minor_status);
  if (cred_handle != NULL) *cred_handle = GSS_C_NO_CREDENTIAL;
  return GSS_S_COMPLETE;
}

/* Returns an error rather than GSS_S_CONTINUE_NEEDED, so a caller's token loop ends on the first
   pass. The output token is empty, which leaves nothing to send to the peer. */
OM_uint32 gss_init_sec_context(OM_uint32 *minor_status, gss_cred_id_t claimant_cred_handle,
                               gss_ctx_id_t *context_handle, gss_name_t target_name,
                               gss_OID mech_type, OM_uint32 req_flags, OM_uint32 time_req,
                               gss_channel_bindings_t input_chan_bindings,
                               gss_buffer_t input_token, gss_OID *actual_mech_type,
                               gss_buffer_t output_token, OM_uint32 *ret_flags,
                               OM_uint32 *time_rec) {
  (void)claimant_cred_handle, (void)target_name, (void)mech_type, (void)req_flags;
  (void)time_req, (void)input_chan_bindings, (void)input_token;
  clear_minor(minor_status);
  if (context_handle != NULL) *context_handle = GSS_C_NO_CONTEXT;
  if (actual_mech_type != NULL) *actual_mech_type = GSS_C_NO_OID;
  clear_buffer(output_token);
  if (ret_flags != NULL) *ret_flags = 0;
  if (time_rec != NULL) *time_rec = 0;
  return GSS_S_UNAVAILABLE;
}

/* Cleanup succeeds even for a context that was never set up, so a caller's error path does not
   meet a second failure. */
OM_uint32 gss_delete_sec_context(OM_uint32 *minor_status, gss_ctx_id_t *context_handle,
                                 gss_buffer_t output_token) {
  clear_minor(minor_status);
  if (context_handle != NULL) *context_handle = GSS_C_NO_CONTEXT;
  clear_buffer(output_token);
  return GSS_S_COMPLETE;
}

/* Zeroes all the answers as well as failing, so a caller that looks at open sees a context that is
   not established. */
OM_uint32 gss_inquire_context(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                              gss_name_t *src_name, gss_name_t *targ_name,
                              OM_uint32 *lifetime_rec, gss_OID *mech_type, OM_uint32 *ctx_flags,
                              int *locally_initiated, int *open) {
  (void)context_handle;
  clear_minor(minor_status);
  if (src_name != NULL) *src_name = GSS_C_NO_NAME;
  if (targ_name != NULL) *targ_name = GSS_C_NO_NAME;
  if (lifetime_rec != NULL) *lifetime_rec = 0;
  if (mech_type != NULL) *mech_type = GSS_C_NO_OID;
  if (ctx_flags != NULL) *ctx_flags = 0;
  if (locally_initiated != NULL) *locally_initiated = 0;
  if (open != NULL) *open = 0;
  return GSS_S_NO_CONTEXT;
}

/* The output stays empty and conf_state is 0, so the unprotected input is never passed back as if
   it had been wrapped. */
OM_uint32 gss_wrap(OM_uint32 *minor_status, gss_ctx_id_t context_handle, int conf_req_flag,
                   gss_qop_t qop_req, gss_buffer_t input_message_buffer, int *conf_state,
                   gss_buffer_t output_message_buffer) {
  (void)context_handle, (void)conf_req_flag, (void)qop_req, (void)input_message_buffer;
  clear_minor(minor_status);
  if (conf_state != NULL) *conf_state = 0;
  clear_buffer(output_message_buffer);
  return GSS_S_NO_CONTEXT;
}

/* Nothing of the input is copied to the output: a caller gets an empty message, not data that was
   never verified. */
OM_uint32 gss_unwrap(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                     gss_buffer_t input_message_buffer, gss_buffer_t output_message_buffer,
                     int *conf_state, gss_qop_t *qop_state) {
  (void)context_handle, (void)input_message_buffer;
  clear_minor(minor_status);
  clear_buffer(output_message_buffer);
  if (conf_state != NULL) *conf_state = 0;
  if (qop_state != NULL) *qop_state = 0;
  return GSS_S_NO_CONTEXT;
}

/* A limit of 0 goes with the failure, so no message size is offered that gss_wrap would then
   refuse. */
OM_uint32 gss_wrap_size_limit(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                              int conf_req_flag, gss_qop_t qop_req, OM_uint32 req_output_size,
                              OM_uint32 *max_input_size) {
  (void)context_handle, (void)conf_req_flag, (void)qop_req, (void)req_output_size;
  clear_minor(minor_status);
  if (max_input_size != NULL) *max_input_size = 0;
  return GSS_S_NO_CONTEXT;
}

/* The status text is static; gss_release_buffer below never frees. */
OM_uint32 gss_display_status(OM_uint32 *minor_status, OM_uint32 status_value, int status_type,
                             gss_OID mech_type, OM_uint32 *message_context,
                             gss_buffer_t status_string) {
  (void)status_value, (void)status_type, (void)mech_type;
  clear_minor(minor_status);
  /* Zero tells the caller that no further message follows, so the usual loop over status texts
     ends after one pass. */
  if (message_context != NULL) *message_context = 0;
  if (status_string != GSS_C_NO_BUFFER) {
    /* The cast drops const only because the buffer's field is a plain void pointer. The text
       itself must not be written to. */
    status_string->value = (void *)kNoKerberos;
    /* GSS buffers are counted, so the terminating NUL is left out of the length. */
    status_string->length = sizeof kNoKerberos - 1;
  }
  return GSS_S_COMPLETE;
}

/* Fails for names of all types. The output is set to GSS_C_NO_NAME, so passing it on to
   gss_release_name is harmless. */
OM_uint32 gss_import_name(OM_uint32 *minor_status, gss_buffer_t input_name_buffer,
                          gss_OID input_name_type, gss_name_t *output_name) {
  (void)input_name_buffer, (void)input_name_type;
  clear_minor(minor_status);
  if (output_name != NULL) *output_name = GSS_C_NO_NAME;
  return GSS_S_UNAVAILABLE;
}

/* GSS_S_BAD_NAME fits because gss_import_name never produces a name that could be shown. */
OM_uint32 gss_display_name(OM_uint32 *minor_status, gss_name_t input_name,
                           gss_buffer_t output_name_buffer, gss_OID *output_name_type) {
  (void)input_name;
  clear_minor(minor_status);
  clear_buffer(output_name_buffer);
  if (output_name_type != NULL) *output_name_type = GSS_C_NO_OID;
  return GSS_S_BAD_NAME;
}

/* Only resets the pointer, as no name is ever allocated here. */
OM_uint32 gss_release_name(OM_uint32 *minor_status, gss_name_t *input_name) {
  clear_minor(minor_status);
  if (input_name != NULL) *input_name = GSS_C_NO_NAME;
  return GSS_S_COMPLETE;
}

/* Dropping the pointer is enough for the static status text, and freeing it would be an error. A
   second call on the same buffer changes nothing. */
OM_uint32 gss_release_buffer(OM_uint32 *minor_status, gss_buffer_t buffer) {
  clear_minor(minor_status);
  clear_buffer(buffer);
  return GSS_S_COMPLETE;
}

/* ---- OpenLDAP ---------------------------------------------------------- */

static char kNoLdap[] = "LDAP is not available in this program";

/* Gives the same text for each code, LDAP_SUCCESS included. The array is not const because the
   prototype returns a plain char pointer; callers must neither change nor free it. */
char *ldap_err2string(int err) {
  (void)err;
  return kNoLdap;
}

/* NULL is the only way this call can report failure. No function here creates a handle, which is
   why the ones taking ld ignore it. */
LDAP *ldap_init(LDAP_CONST char *host, int port) {
  (void)host, (void)port;
  return NULL;
}

/* The descriptor is neither kept nor closed, so it still belongs to the caller after the failure. */
int ldap_init_fd(ber_socket_t fd, int proto, LDAP_CONST char *url, LDAP **ldp) {
  (void)fd, (void)proto, (void)url;
  if (ldp != NULL) *ldp = NULL;
  return LDAP_NOT_SUPPORTED;
}

int ldap_url_parse(LDAP_CONST char *url, LDAPURLDesc **ludpp) {
  (void)url;
  if (ludpp != NULL) *ludpp = NULL;
  return LDAP_URL_ERR_BADSCHEME;
}

void ldap_free_urldesc(LDAPURLDesc *ludp) { (void)ludp; }

/* Knows no scheme at all, so "ldap" and "ldaps" get -1 as well. */
int ldap_pvt_url_scheme2proto(const char *scheme) {
  (void)scheme;
  return -1;
}

/* outvalue is left untouched, so a caller has to check the result before reading it. */
int ldap_get_option(LDAP *ld, int option, void *outvalue) {
  (void)ld, (void)option, (void)outvalue;
  return LDAP_OPT_ERROR;
}

/* Fails for each option, so a caller can't believe that a setting such as the protocol version or
   a TLS rule took effect. */
int ldap_set_option(LDAP *ld, int option, LDAP_CONST void *invalue) {
  (void)ld, (void)option, (void)invalue;
  return LDAP_OPT_ERROR;
}

/* This older call returns a message number instead of a status code, so failure has to be -1. */
int ldap_simple_bind(LDAP *ld, LDAP_CONST char *who, LDAP_CONST char *passwd) {
  (void)ld, (void)who, (void)passwd;
  return -1;
}

/* Unlike ldap_simple_bind, this returns a status code and passes the message number through
   msgidp, which gets -1 so that it can't be taken for a pending request. */
int ldap_sasl_bind(LDAP *ld, LDAP_CONST char *dn, LDAP_CONST char *mechanism,
                   struct berval *cred, LDAPControl **serverctrls, LDAPControl **clientctrls,
                   int *msgidp) {
  (void)ld, (void)dn, (void)mechanism, (void)cred, (void)serverctrls, (void)clientctrls;
  if (msgidp != NULL) *msgidp = -1;
  return LDAP_NOT_SUPPORTED;
}

/* freeit can be ignored, as no result message is ever created here. */
int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                int freeit) {
  (void)ld, (void)res, (void)freeit;
  if (servercredp != NULL) *servercredp = NULL;
  return LDAP_NOT_SUPPORTED;
}

/* Fails without sending anything, so a caller that insists on TLS must stop on this result. */
int ldap_start_tls(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
  (void)ld, (void)serverctrls, (void)clientctrls;
  if (msgidp != NULL) *msgidp = -1;
  return LDAP_NOT_SUPPORTED;
}

/* No search is started, and the message number of -1 matches no outstanding request. */
int ldap_search_ext(LDAP *ld, LDAP_CONST char *base, int scope, LDAP_CONST char *filter,
                    char **attrs, int attrsonly, LDAPControl **serverctrls,
                    LDAPControl **clientctrls, struct timeval *timeout, int sizelimit,
                    int *msgidp) {
  (void)ld, (void)base, (void)scope, (void)filter, (void)attrs, (void)attrsonly;
  (void)serverctrls, (void)clientctrls, (void)timeout, (void)sizelimit;
  if (msgidp != NULL) *msgidp = -1;
  return LDAP_NOT_SUPPORTED;
}

/* res is cleared even on failure, because callers commonly hand it to ldap_msgfree whatever the
   outcome. */
int ldap_search_st(LDAP *ld, LDAP_CONST char *base, int scope, LDAP_CONST char *filter,
                   char **attrs, int attrsonly, struct timeval *timeout, LDAPMessage **res) {
  (void)ld, (void)base, (void)scope, (void)filter, (void)attrs, (void)attrsonly, (void)timeout;
  if (res != NULL) *res = NULL;
  return LDAP_NOT_SUPPORTED;
}

/* Returns -1 and not 0: 0 means that the time ran out, and a polling caller would go on waiting
   for an answer. */
int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) {
  (void)ld, (void)msgid, (void)all, (void)timeout;
  if (result != NULL) *result = NULL;
  return -1;
}

/* The failure is given twice, as the return value and as the server's result code, so a caller
   that reads only one of them still sees it. The strings and lists are set to NULL, which leaves
   nothing to free. */
int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp,
                      char **diagmsgp, char ***referralsp, LDAPControl ***serverctrls,
                      int freeit) {
  (void)ld, (void)res, (void)freeit;
  if (errcodep != NULL) *errcodep = LDAP_NOT_SUPPORTED;
  if (matcheddnp != NULL) *matcheddnp = NULL;
  if (diagmsgp != NULL) *diagmsgp = NULL;
  if (referralsp != NULL) *referralsp = NULL;
  if (serverctrls != NULL) *serverctrls = NULL;
  return LDAP_NOT_SUPPORTED;
}

/* -1 is the error value and equals no message type, so a switch over the types finds no match. */
int ldap_msgtype(LDAPMessage *lm) {
  (void)lm;
  return -1;
}

/* Accepts NULL, which is what the search and result calls above leave behind. */
int ldap_msgfree(LDAPMessage *lm) {
  (void)lm;
  return 0;
}

/* -1 signals an error; 0 would pass for a search that worked and found nothing. */
int ldap_count_entries(LDAP *ld, LDAPMessage *chain) {
  (void)ld, (void)chain;
  return -1;
}

/* NULL also marks the end of a list, so a loop over the entries makes no pass. */
LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain) {
  (void)ld, (void)chain;
  return NULL;
}

/* Both outputs are emptied, so a caller that ignores the status sees a name of length 0 and no
   decoder to free. */
int ldap_get_dn_ber(LDAP *ld, LDAPMessage *e, BerElement **berout, struct berval *dn) {
  (void)ld, (void)e;
  if (berout != NULL) *berout = NULL;
  if (dn != NULL) {
    dn->bv_len = 0;
    dn->bv_val = NULL;
  }
  return LDAP_NOT_SUPPORTED;
}

/* A NULL name is also how the end of the attributes is recognised, so a loop that tests
   attr.bv_val stops at once. */
int ldap_get_attribute_ber(LDAP *ld, LDAPMessage *e, BerElement *ber, struct berval *attr,
                           struct berval **vals) {
  (void)ld, (void)e, (void)ber;
  if (attr != NULL) {
    attr->bv_len = 0;
    attr->bv_val = NULL;
  }
  if (vals != NULL) *vals = NULL;
  return LDAP_NOT_SUPPORTED;
}

/* NULL stands for no values; there is no empty array to walk or free. */
struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, LDAP_CONST char *target) {
  (void)ld, (void)entry, (void)target;
  return NULL;
}

/* Does nothing, as no value list is allocated here. The other LDAP and BER free functions are
   empty for the same reason. */
void ldap_value_free_len(struct berval **vals) { (void)vals; }

void ldap_memfree(void *p) { (void)p; }

/* There can be no request in progress, so nothing is cancelled and the call reports failure. */
int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls, LDAPControl **clientctrls) {
  (void)ld, (void)msgid, (void)serverctrls, (void)clientctrls;
  return LDAP_NOT_SUPPORTED;
}

/* Closing succeeds although nothing was open, so a caller's shutdown path stays quiet. */
int ldap_unbind(LDAP *ld) {
  (void)ld;
  return LDAP_SUCCESS;
}

int ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls) {
  (void)ld, (void)serverctrls, (void)clientctrls;
  return LDAP_SUCCESS;
}

void ber_bvfree(struct berval *bv) { (void)bv; }

void ber_free(BerElement *ber, int freebuf) { (void)ber, (void)freebuf; }

void ber_memfree(void *p) { (void)p; }

void ber_memvfree(void **vector) { (void)vector; }

/* Neither the I/O layer nor arg is stored, so the caller keeps ownership of arg and its callbacks
   are not called from here. */
int ber_sockbuf_add_io(Sockbuf *sb, Sockbuf_IO *sbio, int layer, void *arg) {
  (void)sb, (void)sbio, (void)layer, (void)arg;
  return -1;
}

/* ---- p11-kit ------------------------------------------------------------ */

static const char kNoPkcs11[] = "PKCS#11 modules are not available in this program";

/* Returns NULL, the failure value, and not an empty list. A caller must test for it before walking
   the array. */
CK_FUNCTION_LIST **p11_kit_modules_load(const char *reserved, int flags) {
  (void)reserved, (void)flags;
  return NULL;
}

/* The path is not looked at, so no shared object is opened even if the file exists. */
CK_FUNCTION_LIST *p11_kit_module_load(const char *module_path, int flags) {
  (void)module_path, (void)flags;
  return NULL;
}

/* No module is ever handed out above, so whatever pointer arrives here can't be a loaded one;
   hence the bad-argument code. */
CK_RV p11_kit_module_finalize(CK_FUNCTION_LIST *module) {
  (void)module;
  return CKR_ARGUMENTS_BAD;
}

void p11_kit_module_release(CK_FUNCTION_LIST *module) { (void)module; }

/* The caller normally owns and frees the returned name; free(NULL) is harmless, so such code still
   works. */
char *p11_kit_module_get_name(CK_FUNCTION_LIST *module) {
  (void)module;
  return NULL;
}

/* 0 means that no flag is set, so a module is never reported as critical or trusted. */
int p11_kit_module_get_flags(CK_FUNCTION_LIST *module) {
  (void)module;
  return 0;
}

/* NULL reads as "option not set", so callers fall back to their defaults. */
char *p11_kit_config_option(CK_FUNCTION_LIST *module, const char *option) {
  (void)module, (void)option;
  return NULL;
}

/* The text is the same for each code and is static, so callers must not free it. */
const char *p11_kit_strerror(CK_RV rv) {
  (void)rv;
  return kNoPkcs11;
}

const char *p11_kit_message(void) { return kNoPkcs11; }

/* This one does its full job, since it needs no module. PKCS#11 text fields have a fixed width,
   are padded with blanks and carry no NUL, so the length is found by stepping back from the end:
   "ab  " with max_length 4 gives 2, and a field of blanks gives 0. */
size_t p11_kit_space_strlen(const unsigned char *string, size_t max_length) {
  size_t n = max_length;
  /* Returns before the loop, which would otherwise read through the null pointer. */
  if (string == NULL) return 0;
  while (n > 0 && string[n - 1] == ' ') n--;
  return n;
}

/* Fails as a failed allocation would, even for text that p11_kit_space_strlen can measure. */
char *p11_kit_space_strdup(const unsigned char *string, size_t max_length) {
  (void)string, (void)max_length;
  return NULL;
}

/* NULL is the out-of-memory answer, so a caller that checks it stops before parsing. The URI
   functions below ignore their uri argument and accept the NULL. */
P11KitUri *p11_kit_uri_new(void) { return NULL; }

void p11_kit_uri_free(P11KitUri *uri) { (void)uri; }

/* Says that the text is not a PKCS#11 URI, whatever it contains, and leaves uri untouched. */
int p11_kit_uri_parse(const char *string, P11KitUriType uri_type, P11KitUri *uri) {
  (void)string, (void)uri_type, (void)uri;
  return P11_KIT_URI_BAD_SCHEME;
}

/* string is cleared first, so a caller that frees it after the failure frees NULL. */
int p11_kit_uri_format(P11KitUri *uri, P11KitUriType uri_type, char **string) {
  (void)uri, (void)uri_type;
  if (string != NULL) *string = NULL;
  return P11_KIT_URI_UNEXPECTED;
}

/* There is no URI object to point into, so callers must check for NULL before reading the fields. */
CK_INFO_PTR p11_kit_uri_get_module_info(P11KitUri *uri) {
  (void)uri;
  return NULL;
}

/* 0 means no match, so a search that filters modules by URI selects none. */
int p11_kit_uri_match_module_info(const P11KitUri *uri, const CK_INFO *info) {
  (void)uri, (void)info;
  return 0;
}

CK_TOKEN_INFO_PTR p11_kit_uri_get_token_info(P11KitUri *uri) {
  (void)uri;
  return NULL;
}

/* As with modules, no token matches, so a token can't be picked by accident. */
int p11_kit_uri_match_token_info(const P11KitUri *uri, const CK_TOKEN_INFO *token_info) {
  (void)uri, (void)token_info;
  return 0;
}

CK_ATTRIBUTE_PTR p11_kit_uri_get_attribute(P11KitUri *uri, CK_ATTRIBUTE_TYPE attr_type) {
  (void)uri, (void)attr_type;
  return NULL;
}

/* The count is zeroed along with the NULL result, so a loop bounded by n_attrs never touches the
   array. */
CK_ATTRIBUTE_PTR p11_kit_uri_get_attributes(P11KitUri *uri, CK_ULONG *n_attrs) {
  (void)uri;
  if (n_attrs != NULL) *n_attrs = 0;
  return NULL;
}

/* The attribute is not copied, and the error tells the caller that the URI does not carry it. */
int p11_kit_uri_set_attribute(P11KitUri *uri, CK_ATTRIBUTE_PTR attr) {
  (void)uri, (void)attr;
  return P11_KIT_URI_UNEXPECTED;
}

/* NULL means that the URI holds no PIN, so a caller has to get one in another way or give up. */
const char *p11_kit_uri_get_pin_value(const P11KitUri *uri) {
  (void)uri;
  return NULL;
}

const char *p11_kit_uri_get_pin_source(const P11KitUri *uri) {
  (void)uri;
  return NULL;
}

/* The value is not copied or kept, so no extra copy of a PIN stays in memory. */
P11KitPin *p11_kit_pin_new_for_string(const char *value) {
  (void)value;
  return NULL;
}

void p11_kit_pin_unref(P11KitPin *pin) { (void)pin; }

/* The length is set to 0 together with the NULL result, so a caller that copies length bytes
   copies none. */
const unsigned char *p11_kit_pin_get_value(P11KitPin *pin, size_t *length) {
  (void)pin;
  if (length != NULL) *length = 0;
  return NULL;
}

size_t p11_kit_pin_get_length(P11KitPin *pin) {
  (void)pin;
  return 0;
}

/* Since registration fails, neither callback is kept and callback_destroy is not called.
   callback_data therefore stays with the caller. */
int p11_kit_pin_register_callback(const char *pin_source, p11_kit_pin_callback callback,
                                  void *callback_data, p11_kit_pin_destroy_func callback_destroy) {
  (void)pin_source, (void)callback, (void)callback_data, (void)callback_destroy;
  return -1;
}

/* Has nothing to undo, because no registration ever succeeds. */
void p11_kit_pin_unregister_callback(const char *pin_source, p11_kit_pin_callback callback,
                                     void *callback_data) {
  (void)pin_source, (void)callback, (void)callback_data;
}

/* Asks nobody: no callback can be registered, so the answer is NULL, which means no PIN. */
P11KitPin *p11_kit_pin_request(const char *pin_source, P11KitUri *pin_uri,
                               const char *pin_description, P11KitPinFlags pin_flags) {
  (void)pin_source, (void)pin_uri, (void)pin_description, (void)pin_flags;
  return NULL;
}

/* Does not open the file that pin_source names, so a PIN stored there is never read. */
P11KitPin *p11_kit_pin_file_callback(const char *pin_source, P11KitUri *pin_uri,
                                     const char *pin_description, P11KitPinFlags pin_flags,
                                     void *callback_data) {
  (void)pin_source, (void)pin_uri, (void)pin_description, (void)pin_flags, (void)callback_data;
  return NULL;
}
