/* The same round trip through the installed C interface. */
#include <stdio.h>
#include <string.h>

#include <kvx/kvx.h>

#if defined(KVX_CONSUMER_STATIC) && !defined(KVX_STATIC)
#error "kvx::kvx_static does not define KVX_STATIC for its users"
#endif
#if !defined(KVX_CONSUMER_STATIC) && defined(KVX_STATIC)
#error "the shared library's users are given KVX_STATIC"
#endif

/* Builds two 20000-byte buffers, generates a delta through the C interface and applies it. Exits 0
   only when the rebuilt bytes equal NEW. */
int main(void) {
    static uint8_t old[20000];
    static uint8_t neu[20000];
    for (size_t i = 0; i < sizeof old; ++i) {
        /* A multiplicative hash of the index keeps OLD varied. NEW differs only in 100 bytes of
           0x33 at offset 5000. */
        old[i] = (uint8_t)((i * 2654435761u) >> 11);
    }
    memcpy(neu, old, sizeof neu);
    memset(neu + 5000, 0x33, 100);

    kvx_generator* generator = kvx_generator_new();
    kvx_buffer* delta = NULL;
    kvx_buffer* rebuilt = NULL;
    /* If the generator cannot be created, the error reads as out of memory and generation is
       skipped. */
    kvx_error error = generator == NULL ? KVX_ERR_OUT_OF_MEMORY
                                        : kvx_generate_memory(generator, old, sizeof old, neu, sizeof neu, &delta);
    if (error == KVX_OK) {
        error = kvx_apply_memory(kvx_buffer_data(delta), kvx_buffer_size(delta), old, sizeof old, &rebuilt, NULL, NULL);
    }
    /* kvx_buffer_size and the comparison are reached only when apply returned KVX_OK. */
    int same = error == KVX_OK && kvx_buffer_size(rebuilt) == sizeof neu &&
               memcmp(kvx_buffer_data(rebuilt), neu, sizeof neu) == 0;
    if (!same) {
        fprintf(stderr, "round trip failed: %s\n", kvx_strerror(error));
    } else {
        printf("C: delta of %zu bytes, rebuilt\n", kvx_buffer_size(delta));
    }
    /* Reached on every path; rebuilt or delta is still NULL when an earlier step failed. */
    kvx_buffer_free(rebuilt);
    kvx_buffer_free(delta);
    kvx_generator_free(generator);
    return same ? 0 : 1;
}
