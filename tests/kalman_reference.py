"""The textbook Kalman filter in jax.numpy (lax.scan), a reference for the Kalman kernel's tests and
benchmarks: each step updates on the observed components of y_t (the covariance in Joseph form), then
predicts."""

import jax
import jax.numpy as jnp
import jax.scipy.linalg

LN2PI = 1.8378770664093456


def textbook_kalman(F, H, Q, R, x0, P0, y, solve=True):
    """One series' log-likelihood. `solve`: the gain and S^-1 v solved with S's Cholesky factor and
    x+ = x + K v, as the filter is usually written; otherwise from S's explicit inverse, x+ = x + M S^-1 v."""
    mask = ~jnp.isnan(y)
    yz = jnp.where(mask, y, 0.0)
    eye = jnp.eye(x0.shape[0], dtype=x0.dtype)

    def step(carry, inputs):
        x, P = carry
        yt, w = inputs
        wf = w.astype(y.dtype)
        Ho = H * wf[:, None]
        Ro = R * wf[:, None] * wf[None, :]
        v = jnp.where(w, yt - Ho @ x, 0.0)
        M = P @ Ho.T
        S0 = Ho @ M + Ro + jnp.diag(1.0 - wf)
        S = (S0 + S0.T) * 0.5
        if solve:
            L = jnp.linalg.cholesky(S)
            K = jax.scipy.linalg.cho_solve((L, True), M.T).T
            alpha = jax.scipy.linalg.cho_solve((L, True), v)
            logdet = 2.0 * jnp.sum(jnp.log(jnp.diag(L)))
            xp = x + K @ v
        else:
            Sinv = jnp.linalg.inv(S)
            _, logdet = jnp.linalg.slogdet(S)
            alpha = Sinv @ v
            K = M @ Sinv
            xp = x + M @ alpha
        A = eye - K @ Ho
        Pp = (A @ P) @ A.T + (K @ Ro) @ K.T
        term = -0.5 * (jnp.sum(wf) * LN2PI + logdet + v @ alpha)
        return (F @ xp, F @ Pp @ F.T + Q), term

    _, terms = jax.lax.scan(step, (x0, P0), (yz, mask))
    return jnp.sum(terms)
