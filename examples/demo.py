"""Fits models through corvane's native kernels: values and gradients run in the XLA runtime."""

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)

from corvane import (_core, dynamics, fields, geometry, halfspaces, kernels, multivariate, physics,  # noqa: E402
                     trees, univariate)


def gaussian_fit():
    rng = np.random.default_rng(7)
    data = jnp.asarray(rng.normal(3.2, 1.7, size=20_000))
    logp = univariate.function("logp", "gaussian")

    @jax.jit
    def loglik(theta):
        mu, log_sigma = theta
        return jnp.sum(logp(data, mu, jnp.exp(log_sigma)))

    grad = jax.jit(jax.grad(loglik))
    theta = jnp.array([0.0, 0.0])
    for _ in range(200):  # gradient ascent on (mu, log sigma) with a step scaled by the data size
        theta = theta + 0.5 / data.size * grad(theta)
    mu, sigma = float(theta[0]), float(jnp.exp(theta[1]))
    print("Gaussian likelihood, 20000 observations, gradients through corvane_logp_gaussian_vjp")
    print(f"  fitted      mu = {mu:.6f}  sigma = {sigma:.6f}  log-likelihood = {float(loglik(theta)):.4f}")
    print(f"  closed form mu = {float(data.mean()):.6f}  sigma = {float(data.std()):.6f}")


def gaussian_tail_probabilities():
    cdf = univariate.function("cdf", "gaussian")
    q = univariate.function("q", "gaussian")
    x = jnp.array([-37.0, -10.0, -3.0, 0.0, 3.0, 6.0])
    p = cdf(x, 0.0, 1.0)
    print("Normal distribution function far into the lower tail, and the quantile back")
    print("  (the normal quantile clamps p into [1e-300, 1 - 2^-53], so q(cdf(x)) = x only for -37.05 < x < 8.3,"
          " and above x = 6 the f64 spacing near p = 1 blurs it)")
    for xi, pi, back in zip(x, p, q(p, 0.0, 1.0)):
        print(f"  x = {float(xi):6.1f}  Phi(x) = {float(pi):.6e}  quantile(Phi(x)) = {float(back):.6f}")
    d_sigma = jax.grad(lambda s: q(0.975, 1.0, s))(2.0)
    print(f"  d quantile(0.975; mu=1, sigma) / d sigma at sigma=2: {float(d_sigma):.12f}")


def planar_geometry():
    angles = jnp.linspace(0.0, 2 * jnp.pi, 12, endpoint=False)
    ring = jnp.stack([jnp.cos(angles), jnp.sin(angles)], axis=-1)  # a regular 12-gon
    pts = jnp.asarray(np.random.default_rng(3).uniform(-2.0, 2.0, size=(2000, 2)))
    sd, _, _ = geometry.polygon_sd(pts, ring)
    print("Planar geometry: 2000 points and a regular 12-gon of circumradius 1")
    print(f"  area {float(geometry.polygon_area(ring)):.6f} (3 for the 12-gon);"
          f" points inside {int(jnp.sum(sd < 0))}; largest |signed distance| {float(jnp.max(jnp.abs(sd))):.4f}")
    step = jax.jit(lambda p: p - 0.5 * jax.grad(lambda p: jnp.sum(geometry.polygon_sd(p, ring)[0] ** 2))(p))
    for _ in range(3):  # gradient steps on the squared signed distance move every point onto the boundary
        pts = step(pts)
    sd, _, _ = geometry.polygon_sd(pts, ring)
    print(f"  after 3 gradient steps through corvane_polygon_sd_vjp: largest |signed distance| "
          f"{float(jnp.max(jnp.abs(sd))):.2e}")
    dist, index = geometry.closest_point(pts, ring)
    print(f"  nearest vertex of the first point: {int(index[0])} at distance {float(dist[0]):.6f}")


def weibull_fit():
    rng = np.random.default_rng(11)
    data = jnp.asarray(2.3 * rng.weibull(1.7, size=20_000))
    logp = univariate.function("logp", "weibull")

    @jax.jit
    def loglik(theta):
        log_scale, log_shape = theta
        return jnp.sum(logp(data, jnp.exp(log_scale), jnp.exp(log_shape)))

    grad = jax.jit(jax.grad(loglik))
    theta = jnp.array([0.0, 0.0])
    for _ in range(300):  # gradient ascent on (log scale, log shape)
        theta = theta + 0.5 / data.size * grad(theta)
    scale, shape = (float(v) for v in jnp.exp(theta))
    print("Weibull likelihood, 20000 observations, gradients through corvane_logp_weibull_vjp")
    print(f"  fitted      scale = {scale:.6f}  shape = {shape:.6f}  log-likelihood = {float(loglik(theta)):.4f}")
    try:
        from scipy import stats

        c, _, s = stats.weibull_min.fit(np.asarray(data), floc=0.0)
        print(f"  scipy fit   scale = {s:.6f}  shape = {c:.6f}")
    except ImportError:
        pass
    # The fitted model's median and its sensitivity to the shape, through the quantile's VJP.
    q = univariate.function("q", "weibull")
    median = q(0.5, scale, shape)
    d_shape = jax.grad(lambda k: q(0.5, scale, k))(shape)
    print(f"  median = {float(median):.6f}  d median / d shape = {float(d_shape):.6f}")


def special_functions():
    owens_t = univariate.special("owens_t")
    h = jnp.array([0.5, 1.0, 2.0])
    t = owens_t(h, 0.8)
    dt_da = jax.grad(lambda a: jnp.sum(owens_t(h, a)))(0.8)
    print("Owen's T(h, 0.8) through corvane_special_fwd, and d/da summed over h through corvane_special_vjp")
    print("  T =", ", ".join(f"{float(v):.12f}" for v in t), f"  sum dT/da = {float(dt_da):.12f}")


def field_fit():
    """Least-squares grid values from scattered samples, by gradient descent through the VJP."""
    rng = np.random.default_rng(3)
    ny, nx = 12, 16
    origin, cell = jnp.array([0.0, 0.0]), jnp.array([1.0 / (nx - 1), 1.0 / (ny - 1)])
    truth = lambda x, y: jnp.sin(3.0 * x) * jnp.cos(2.0 * y)
    pts = jnp.asarray(rng.uniform(0.0, 1.0, size=(4000, 2)))
    obs = truth(pts[:, 0], pts[:, 1]) + 0.01 * jnp.asarray(rng.normal(size=4000))
    loss = jax.jit(lambda v: jnp.mean((fields.grid_interp(v, pts, origin, cell) - obs) ** 2))
    grad = jax.jit(jax.grad(loss))
    v = jnp.zeros((ny, nx))
    for _ in range(400):
        v = v - 40.0 * grad(v)
    gy, gx = jnp.meshgrid(jnp.linspace(0, 1, ny), jnp.linspace(0, 1, nx), indexing="ij")
    err = float(jnp.max(jnp.abs(v - truth(gx, gy))))
    print("A 12 x 16 grid field fitted to 4000 noisy samples, gradients through corvane_field_interp_vjp")
    print(f"  mean squared misfit {float(loss(v)):.3e} (noise variance 1.0e-04); largest node error {err:.3f}")


def resistor_grid():
    """Potentials of a grounded resistor grid and their sensitivity to every conductance."""
    side = 20
    idx = lambda r, c: r * side + c
    edges = [(idx(r, c), idx(r, c + 1)) for r in range(side) for c in range(side - 1)]
    edges += [(idx(r, c), idx(r + 1, c)) for r in range(side - 1) for c in range(side)]
    edges = jnp.asarray(edges, jnp.float64)
    w = jnp.ones(edges.shape[0])
    inj = jnp.zeros(side * side).at[idx(side - 1, side - 1)].set(1.0)
    resistance = lambda w: fields.laplacian_solve(edges, w, inj, ground=0)[0, -1]
    u, dw = resistance(w), jax.grad(resistance)(w)
    print("A 20 x 20 grid of unit resistors, 1 A in at one corner, the opposite corner grounded")
    print(f"  resistance corner to corner {float(u):.6f} ohm")
    print(f"  its derivative along w -> (1 + e) w: {float(jnp.sum(dw * w)):.6f} (minus the resistance, as R ~ 1/w)")


def tree_ensemble():
    """Soft trees fitted by gradient descent through the tree VJP, then explained by TreeSHAP."""
    rng = np.random.default_rng(4)
    T, D, F = 8, 3, 3
    x = rng.uniform(-1, 1, size=(400, F))
    y = 2.0 * x[:, 0] - np.where(x[:, 1] > 0.2, 1.0, 0.0) + 0.05 * rng.normal(size=400)
    spec = trees.make_spec(T, D, F, 1, rng.integers(0, F, size=T * (2 ** D - 1)))
    G = trees.shape(spec)[5]
    N = T * (2 ** D - 1)
    params = jnp.asarray(np.concatenate([rng.uniform(-0.8, 0.8, N), np.zeros(G - N)]))
    loss = lambda p: jnp.mean((trees.forward(x, p, spec, tau=0.1)[:, 0] - y) ** 2)
    step = jax.jit(jax.value_and_grad(loss))
    first = None
    for _ in range(300):
        value, grad = step(params)
        first = value if first is None else first
        params = params - 0.1 * grad
    hard = trees.forward(x, params, spec, hard=True)[:, 0]
    print("Eight soft trees of depth 3 fitted to y = 2 x0 - [x1 > 0.2] by gradient descent (300 steps)")
    print(f"  soft mse {float(first):.4f} -> {float(value):.4f}; the same trees routed hard: "
          f"mse {float(jnp.mean((hard - y) ** 2)):.4f}")
    weights = trees.cover(x, params, spec)
    phi = trees.shap(x[:3], params, spec, weights)[:, 0]
    print("  TreeSHAP of the hard prediction (attributions + base value = prediction):")
    for row, a, pred in zip(x[:3], phi, hard[:3]):
        print(f"    x = ({row[0]:+.2f}, {row[1]:+.2f}, {row[2]:+.2f})  phi = ({a[0]:+.3f}, {a[1]:+.3f}, "
              f"{a[2]:+.3f})  base {a[3]:+.3f}  sum {float(a.sum()):+.4f}  prediction {float(pred):+.4f}")


def dynamics_models():
    rng = np.random.default_rng(16)
    # A local-level series (random walk seen through noise) with 10% of the observations missing: the
    # two noise variances are fitted by gradient ascent on the Kalman log-likelihood.
    T, q_true, r_true = 400, 0.05, 0.4
    level = np.cumsum(rng.normal(0.0, np.sqrt(q_true), T))
    y = (level + rng.normal(0.0, np.sqrt(r_true), T))[:, None]
    y[rng.uniform(size=T) < 0.1] = np.nan
    one = jnp.ones((1, 1))

    @jax.jit
    def loglik(theta):
        q, r = jnp.exp(theta)
        return dynamics.kalman_loglik(one, one, q * one, r * one, jnp.zeros(1), 10.0 * one, y)[0]

    grad = jax.jit(jax.grad(loglik))
    theta = jnp.log(jnp.array([1.0, 1.0]))
    for _ in range(300):
        theta = theta + 2.0 / T * grad(theta)
    q, r = np.exp(np.asarray(theta))
    print("Kalman likelihood of a local-level series (400 steps, 10% missing), gradients through corvane_kalman_vjp")
    print(f"  fitted q = {q:.4f}  r = {r:.4f}  (simulated with {q_true}, {r_true})  log-likelihood = "
          f"{float(loglik(theta)):.4f}")

    # A damped oscillator driven by a constant load, stepped exactly; the rainflow fatigue damage of its
    # displacement history, and how it moves with the damping.
    def history(damping):
        A = jnp.array([[0.0, 1.0], [-4.0, -damping]])
        b = jnp.array([0.0, 1.0])
        def step(x, _):
            x1 = dynamics.propagate(A, 0.05, x, b)[0]
            return x1, x1[0]
        return jax.lax.scan(step, jnp.array([1.0, 0.0]), None, length=400)[1]

    sn = jnp.array([3.0, 1.0, 0.0])
    damage = jax.jit(lambda c: dynamics.fatigue_damage(history(c), sn)[0])
    print("Damped oscillator stepped by corvane_propagate, rainflow fatigue damage of its displacement")
    print(f"  damage at damping 0.3: {float(damage(0.3)):.6f}   d damage / d damping: "
          f"{float(jax.grad(damage)(0.3)):.6f}")

    # Aggregate claims: Poisson counts with mean 4 and severities of 1 to 4 units; P(S > 20) and its
    # sensitivity to the mean count.
    pmf = jnp.array([0.0, 0.4, 0.3, 0.2, 0.1])
    tail = jax.jit(lambda lam: 1.0 - dynamics.compound(jnp.stack([lam, 0.0]), pmf, 0, 20)[0].sum())
    print("Compound Poisson aggregate by corvane_compound (Panjer recursion)")
    print(f"  P(S > 20) = {float(tail(4.0)):.6f}   d/d lambda = {float(jax.grad(tail)(4.0)):.6f}")
def plume_inversion():
    """Source strengths and wind direction recovered from receptor readings through the plume VJP."""
    rng = np.random.default_rng(11)
    gx, gy = np.meshgrid(np.linspace(60, 400, 8), np.linspace(-70, 70, 7))
    receptors = jnp.asarray(np.column_stack([gx.ravel(), gy.ravel(), np.full(gx.size, 2.0)]))
    sources = jnp.array([[0.0, -20.0, 10.0], [0.0, 25.0, 15.0], [-30.0, 0.0, 5.0]])
    # wind angle, -, crosswind a, b, vertical a, b, -, -, decay per m, lid height, -
    row = lambda theta: jnp.stack([theta, 0.0, 0.22, 0.9, 0.12, 0.95, 0.0, 0.0, 1e-3, 300.0, 0.0])[None]
    field = lambda q, theta: physics.green(receptors, sources, q, row(theta), physics.PLUME, 2, 3)[0]
    q_true, theta_true = jnp.array([3.0, 1.5, 2.2]), 0.05
    clean = field(q_true, theta_true)
    observed = clean * (1.0 + 0.02 * jnp.asarray(rng.normal(size=clean.shape)))
    scale = float(jnp.max(observed))

    def loss(z):  # log-strengths and the wind angle; relative misfit of the readings
        return jnp.sum(((field(jnp.exp(z[:3]), z[3]) - observed) / scale) ** 2)

    step = jax.jit(jax.value_and_grad(loss))
    z, m, v = jnp.array([0.0, 0.0, 0.0, 0.0]), 0.0, 0.0
    for k in range(1, 401):  # Adam
        value, g = step(z)
        m, v = 0.9 * m + 0.1 * g, 0.999 * v + 0.001 * g * g
        z = z - 0.05 * (m / (1 - 0.9 ** k)) / (jnp.sqrt(v / (1 - 0.999 ** k)) + 1e-12)
    q = np.exp(np.asarray(z[:3]))
    print("Gaussian plume with ground and lid reflections: 3 sources, 56 receptors, 2% noise;"
          " strengths and wind angle fitted through corvane_green_vjp (400 Adam steps)")
    print(f"  strengths fitted {q[0]:.3f} {q[1]:.3f} {q[2]:.3f}   true 3.000 1.500 2.200")
    print(f"  wind angle fitted {float(z[3]):+.4f} rad   true {theta_true:+.4f}   misfit {float(value):.2e}")
    # the mass of an uncertain release position inside a fenced area, and how it moves with the mean
    fence = jnp.array([[-10.0, -10.0], [30.0, -5.0], [25.0, 30.0], [-15.0, 20.0]])
    mass = lambda mean: physics.gaussian_polygon_mass(mean, jnp.array([12.0, 3.0, 9.0]), fence)[0]
    p, dp = jax.value_and_grad(mass)(jnp.array([5.0, 5.0]))
    print(f"  P(release inside the fence) = {float(p):.4f}, d/d(mean) = ({float(dp[0]):+.5f}, {float(dp[1]):+.5f})")
def shapley_explanations():
    """A fitted model explained: exact Shapley values, kernel SHAP and permutation estimates."""
    from corvane import shapley

    rng = np.random.default_rng(11)
    d, n = 6, 400
    X = rng.normal(size=(n, d))
    y = 2.0 * X[:, 0] - X[:, 1] + 1.5 * X[:, 2] * X[:, 3] + 0.3 * np.sin(3 * X[:, 4]) + 0.1 * rng.normal(size=n)

    def model(theta, X):
        h = jnp.tanh(X @ theta["w1"] + theta["b1"])
        return h @ theta["w2"] + theta["b2"]

    theta = {"w1": jnp.asarray(rng.normal(size=(d, 16)) * 0.5), "b1": jnp.zeros(16),
             "w2": jnp.asarray(rng.normal(size=16) * 0.1), "b2": jnp.zeros(())}
    loss = jax.jit(lambda t: jnp.mean((model(t, X) - y) ** 2))
    step = jax.jit(lambda t: jax.tree_util.tree_map(lambda p, g: p - 0.05 * g, t, jax.grad(loss)(t)))
    for _ in range(1500):
        theta = step(theta)
    background, x = X.mean(0), np.array([1.0, -1.0, 1.0, 1.0, 0.5, 2.0])
    masks = shapley.coalition_masks(d)
    table = model(theta, jnp.where(masks > 0, x, background))       # all 2^d coalitions
    phi, inter = shapley.exact(table)
    print(f"A {d}-feature network fitted by gradient descent (mse {float(loss(theta)):.4f}), explained at one input")
    print("  exact Shapley      ", np.round(np.asarray(phi), 3), " sum", round(float(phi.sum()), 4),
          "= f(x) - f(background)", round(float(table[-1] - table[0]), 4))
    print(f"  strongest interaction: features 2 and 3, {float(inter[2, 3]):.3f}")
    sample = masks[rng.choice(np.arange(1, 2 ** d - 1), 40, replace=False)]
    values = model(theta, jnp.where(sample > 0, x, background))
    print("  kernel SHAP (40/62)", np.round(np.asarray(shapley.kernel(sample, values, table[0], table[-1])), 3))
    half = [rng.permutation(d) for _ in range(25)]
    perms = np.array(half + [p[::-1] for p in half])    # each order with its reverse: less variance
    grow = np.stack([np.cumsum(np.eye(d, dtype=int)[p], axis=0) for p in perms])       # [M, d, d]
    coalitions = np.concatenate([np.zeros((50, 1, d), int), grow], axis=1)           # [M, d + 1, d]
    chain = model(theta, jnp.where(coalitions > 0, x, background))
    mean, se = shapley.permutation(perms, chain)
    print("  permutation (25x2) ", np.round(np.asarray(mean), 3), " max se", round(float(se.max()), 3))

def halfspaces_and_overlaps():
    # An ellipse fitted to noisy points by gradient descent on the mean squared signed distance.
    rng = np.random.default_rng(8)
    t = rng.uniform(0, 2 * np.pi, 300)
    c, s = np.cos(0.5), np.sin(0.5)
    x, y = 2.0 * np.cos(t), 0.8 * np.sin(t)
    pts = jnp.asarray(np.stack([0.3 + c * x - s * y, -0.2 + s * x + c * y], -1) + rng.normal(0, 0.02, (300, 2)))
    loss = lambda p: jnp.mean(halfspaces.ellipse_sd(pts, p[:2], p[2:4], p[4]) ** 2)
    step = jax.jit(lambda p: p - 0.3 * jax.grad(loss)(p))
    p = jnp.array([0.0, 0.0, 1.5, 1.0, 0.3])
    for _ in range(400):
        p = step(p)
    print("Ellipse fit through corvane_ellipse_sd_vjp (truth: centre (0.3, -0.2), axes (2, 0.8), angle 0.5)")
    print(f"  centre ({float(p[0]):.3f}, {float(p[1]):.3f}) axes ({float(p[2]):.3f}, {float(p[3]):.3f}) "
          f"angle {float(p[4]):.3f}; rms distance {float(jnp.sqrt(loss(p))):.4f}")
    # A unit disk moved by gradient ascent to cover as much of an L-shaped plot as it can.
    plot = jnp.array([[0.0, 0.0], [4.0, 0.0], [4.0, 1.5], [1.5, 1.5], [1.5, 4.0], [0.0, 4.0]])
    cover = lambda c: halfspaces.disk_overlap(plot, jnp.append(c, 1.0))
    centre = jnp.array([3.8, 2.0])
    start = float(cover(centre))
    move = jax.jit(lambda c: c + 0.5 * jax.grad(cover)(c))
    for _ in range(200):
        centre = move(centre)
    print(f"  unit disk over an L-shaped plot, moved by gradient ascent through corvane_disk_overlap_vjp: "
          f"covered area {start:.4f} -> {float(cover(centre)):.4f} at ({float(centre[0]):.3f}, {float(centre[1]):.3f})")
    sq = jnp.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    shared = lambda d: halfspaces.polygon_overlap(sq, sq + d)
    print(f"  unit squares offset by (0.25, 0.5): overlap {float(shared(jnp.array([0.25, 0.5]))):.4f}, "
          f"d/d offset {np.round(np.asarray(jax.grad(shared)(jnp.array([0.25, 0.5]))), 4).tolist()}")
    a = jnp.concatenate([jnp.eye(3), -jnp.eye(3)])
    b = jnp.array([1.0, 2.0, 0.5, 1.0, 1.0, 1.0])
    vol, db = jax.value_and_grad(lambda b: halfspaces.polyhedron_volume(a, b))(b)
    print(f"  box of six halfspaces: volume {float(vol):.4f} (2 x 3 x 1.5 = 9); d volume / d offsets = face "
          f"areas {np.round(np.asarray(db), 4).tolist()}")


def surrogate_fit():
    """A small MLP surrogate of a damped oscillator's response, fitted with Adam through nn_vjp."""
    from corvane import nn

    rng = np.random.default_rng(3)
    # Inputs: time, damping, frequency; response exp(-d t) cos(w t).
    x = rng.uniform([0.0, 0.1, 0.5], [3.0, 1.0, 3.0], size=(4096, 3))
    y = (np.exp(-x[:, 1] * x[:, 0]) * np.cos(x[:, 2] * x[:, 0]))[:, None, None]
    layers, recs, at = [(3, 32, 3), (32, 32, 3), (32, 1, 0)], [], 0
    for i, o, act in layers:
        recs += [1, 7, i, o, at, at + i * o, act]
        at += i * o + o
    prog = [1, len(layers), 1, 3, 0, 0, at, 0] + recs
    f = nn.network(prog)
    params = jnp.asarray(rng.normal(size=at) * 0.3)
    xs, ys = jnp.asarray(x[:, None, :]), jnp.asarray(y)
    loss = jax.jit(lambda p: jnp.mean((f(xs, p) - ys) ** 2))
    grad = jax.jit(jax.grad(lambda p: jnp.mean((f(xs, p) - ys) ** 2)))
    m = v = jnp.zeros_like(params)
    print("MLP surrogate 3-32-32-1 (tanh) of exp(-d t) cos(w t), 4096 samples, Adam through corvane_nn_vjp")
    for step in range(1, 1501):
        g = grad(params)
        m = 0.9 * m + 0.1 * g
        v = 0.999 * v + 0.001 * g * g
        params = params - 0.01 * (m / (1 - 0.9**step)) / (jnp.sqrt(v / (1 - 0.999**step)) + 1e-8)
        if step in (1, 10, 100, 500, 1500):
            print(f"  step {step:5d}  mean squared error {float(loss(params)):.3e}")


def physics_informed_fit():
    """u'' + w^2 u = 0 with u(0) = 1, u'(0) = 0 solved by a network: the loss holds u'' of the
    network (second directional derivatives through corvane_nn_jet_fwd, gradients through
    corvane_nn_jet_vjp)."""
    from corvane import nn

    w = 2.0
    layers, recs, at = [(1, 24, 3), (24, 24, 3), (24, 1, 0)], [], 0
    for i, o, act in layers:
        recs += [1, 7, i, o, at, at + i * o, act]
        at += i * o + o
    prog = [1, len(layers), 1, 1, 0, 0, at, 0] + recs
    u, j = nn.network(prog), nn.jet(prog)
    t = jnp.linspace(0.0, 2.0, 64)[:, None, None]
    t0, d = jnp.zeros((1, 1, 1)), jnp.ones((1, 1, 1))

    def loss(p):
        _, u2 = j(t, d, p)
        u0 = u(t0, p)
        du0, _ = j(t0, d, p)
        return jnp.mean((u2[:, 0] + w * w * u(t, p)) ** 2) + (u0[0, 0, 0] - 1.0) ** 2 + du0[0, 0, 0, 0] ** 2

    params = jnp.asarray(np.random.default_rng(5).normal(size=at) * 0.5)
    step_fn = jax.jit(jax.value_and_grad(loss))
    m = v = jnp.zeros_like(params)
    print("Physics-informed fit of u'' + 4 u = 0, u(0) = 1, u'(0) = 0 on [0, 2] (network 1-24-24-1, tanh)")
    for step in range(1, 3001):
        value, g = step_fn(params)
        m = 0.9 * m + 0.1 * g
        v = 0.999 * v + 0.001 * g * g
        params = params - 0.005 * (m / (1 - 0.9**step)) / (jnp.sqrt(v / (1 - 0.999**step)) + 1e-8)
        if step in (1, 100, 1000, 3000):
            print(f"  step {step:5d}  loss {float(value):.3e}")
    err = np.max(np.abs(np.asarray(u(t, params)).ravel() - np.cos(w * np.asarray(t).ravel())))
    print(f"  largest error against cos(2 t) on the grid: {err:.2e}")


def correlated_gaussian_fit():
    """A 3-D Gaussian fitted by maximum likelihood: scales, and correlations through a Cholesky factor
    of unconstrained values, gradients through the MVN and correlation-factor VJPs."""
    rng = np.random.default_rng(11)
    true_cov = np.array([[1.0, 0.6, -0.3], [0.6, 2.0, 0.5], [-0.3, 0.5, 0.7]])
    data = jnp.asarray(rng.multivariate_normal([1.0, -2.0, 0.5], true_cov, size=5000))

    def loglik(params):
        mu, log_sigma, theta = params
        L = jnp.exp(log_sigma)[:, None] * multivariate.corr_cholesky(theta)
        return jnp.mean(multivariate.mvn_logp(data, mu, L))

    grad = jax.jit(jax.grad(loglik))
    params = (jnp.zeros(3), jnp.zeros(3), jnp.zeros(3))
    for _ in range(300):
        params = jax.tree_util.tree_map(lambda p, g: p + 0.3 * g, params, grad(params))
    mu, log_sigma, theta = params
    L = np.exp(np.asarray(log_sigma))[:, None] * np.asarray(multivariate.corr_cholesky(theta))
    sample_cov = np.cov(np.asarray(data).T, bias=True)
    print("A 3-D Gaussian fitted to 5000 points through corvane_mvn_logp_vjp and corvane_corr_chol_vjp")
    print(f"  mean log-likelihood {float(loglik(params)):.6f}; mean {np.round(np.asarray(mu), 4)}")
    print(f"  largest covariance error against the sample covariance {np.max(np.abs(L @ L.T - sample_cov)):.2e}")


if __name__ == "__main__":
    kernels.register()
    print(f"corvane._core: {len(_core.handlers())} kernel targets registered with XLA")
    gaussian_fit()
    gaussian_tail_probabilities()
    planar_geometry()
    weibull_fit()
    special_functions()
    field_fit()
    resistor_grid()
    tree_ensemble()
    dynamics_models()
    halfspaces_and_overlaps()
    surrogate_fit()
    physics_informed_fit()
    plume_inversion()
    correlated_gaussian_fit()
    shapley_explanations()
