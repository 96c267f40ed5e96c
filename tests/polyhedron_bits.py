"""Recorded bits of polyhedron_volume and its VJP (cotangent 0.7) over the calls of
test_halfspaces.polyhedron_bits_cases (SMALL), large_polyhedron_bits_cases (LARGE) and
thin_polyhedron_bits_cases (THIN): per case its volume as a hex float, and per gradient (da, db) the first
24 hex digits of the SHA-256 of its bits (every NaN as one quiet NaN), its NaN count, and its other
elements' largest magnitude and magnitudes' exact sum as hex floats.

`python tests/polyhedron_bits.py` (with the build on PYTHONPATH) writes the rows of the build at hand;
a change that moves bits updates only the rows it moves, saying why."""

SMALL = {
    '4 rows, random, float32':
        ('inf',
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0'),
         ('ef99cfd192ee2fe43a68cef2', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, unit normals, float32':
        ('inf',
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0'),
         ('ef99cfd192ee2fe43a68cef2', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, offsets of both signs, float32':
        ('inf',
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0'),
         ('ef99cfd192ee2fe43a68cef2', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, a zero row, float32':
        ('inf',
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0'),
         ('ef99cfd192ee2fe43a68cef2', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, a NaN coefficient, float32':
        ('nan',
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0'),
         ('ef99cfd192ee2fe43a68cef2', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, an infinite offset, float32':
        ('inf',
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0'),
         ('ef99cfd192ee2fe43a68cef2', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, normals x 1e-200, float32':
        ('inf',
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0'),
         ('ef99cfd192ee2fe43a68cef2', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, normals in one plane, float32':
        ('inf',
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0'),
         ('ef99cfd192ee2fe43a68cef2', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, unit normals and copies x (1 + 1e-13), float32':
        ('inf',
         ('138ba82feac6d5f808fdd33f', 24, '0x0.0p+0', '0x0.0p+0'),
         ('1294d17832b4cfc0182135af', 8, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, random, float64':
        ('inf',
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0'),
         ('947540360b0cd8d6212e6c72', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, unit normals, float64':
        ('inf',
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0'),
         ('947540360b0cd8d6212e6c72', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, offsets of both signs, float64':
        ('inf',
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0'),
         ('947540360b0cd8d6212e6c72', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, a zero row, float64':
        ('inf',
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0'),
         ('947540360b0cd8d6212e6c72', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, a NaN coefficient, float64':
        ('nan',
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0'),
         ('947540360b0cd8d6212e6c72', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, an infinite offset, float64':
        ('inf',
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0'),
         ('947540360b0cd8d6212e6c72', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, normals x 1e200, offsets x 1e-100, float64':
        ('inf',
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0'),
         ('947540360b0cd8d6212e6c72', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, normals x 1e-200, float64':
        ('inf',
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0'),
         ('947540360b0cd8d6212e6c72', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, normals in one plane, float64':
        ('inf',
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0'),
         ('947540360b0cd8d6212e6c72', 4, '0x0.0p+0', '0x0.0p+0')),
    '4 rows, unit normals and copies x (1 + 1e-13), float64':
        ('inf',
         ('beeded7582474acc1e1d3aaa', 24, '0x0.0p+0', '0x0.0p+0'),
         ('901d489ea83f948e1a51b0d2', 8, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, random, float32':
        ('inf',
         ('d5d9d0cf39a5554c7b32992e', 21, '0x0.0p+0', '0x0.0p+0'),
         ('017621ca8e29ea17dd676334', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, unit normals, float32':
        ('inf',
         ('d5d9d0cf39a5554c7b32992e', 21, '0x0.0p+0', '0x0.0p+0'),
         ('017621ca8e29ea17dd676334', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, offsets of both signs, float32':
        ('inf',
         ('d5d9d0cf39a5554c7b32992e', 21, '0x0.0p+0', '0x0.0p+0'),
         ('017621ca8e29ea17dd676334', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, a zero row, float32':
        ('inf',
         ('d5d9d0cf39a5554c7b32992e', 21, '0x0.0p+0', '0x0.0p+0'),
         ('017621ca8e29ea17dd676334', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, a NaN coefficient, float32':
        ('nan',
         ('d5d9d0cf39a5554c7b32992e', 21, '0x0.0p+0', '0x0.0p+0'),
         ('017621ca8e29ea17dd676334', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, an infinite offset, float32':
        ('inf',
         ('d5d9d0cf39a5554c7b32992e', 21, '0x0.0p+0', '0x0.0p+0'),
         ('017621ca8e29ea17dd676334', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, normals x 1e-200, float32':
        ('inf',
         ('d5d9d0cf39a5554c7b32992e', 21, '0x0.0p+0', '0x0.0p+0'),
         ('017621ca8e29ea17dd676334', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, normals in one plane, float32':
        ('inf',
         ('d5d9d0cf39a5554c7b32992e', 21, '0x0.0p+0', '0x0.0p+0'),
         ('017621ca8e29ea17dd676334', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, unit normals and copies x (1 + 1e-13), float32':
        ('inf',
         ('eb888b744706debc31e22f8c', 42, '0x0.0p+0', '0x0.0p+0'),
         ('facd57129a59143396f82f74', 14, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, random, float64':
        ('inf',
         ('d9d6a278a3e051c83ea82761', 21, '0x0.0p+0', '0x0.0p+0'),
         ('5f1151465b2bb2e7e0a1153d', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, unit normals, float64':
        ('inf',
         ('d9d6a278a3e051c83ea82761', 21, '0x0.0p+0', '0x0.0p+0'),
         ('5f1151465b2bb2e7e0a1153d', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, offsets of both signs, float64':
        ('inf',
         ('d9d6a278a3e051c83ea82761', 21, '0x0.0p+0', '0x0.0p+0'),
         ('5f1151465b2bb2e7e0a1153d', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, a zero row, float64':
        ('inf',
         ('d9d6a278a3e051c83ea82761', 21, '0x0.0p+0', '0x0.0p+0'),
         ('5f1151465b2bb2e7e0a1153d', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, a NaN coefficient, float64':
        ('nan',
         ('d9d6a278a3e051c83ea82761', 21, '0x0.0p+0', '0x0.0p+0'),
         ('5f1151465b2bb2e7e0a1153d', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, an infinite offset, float64':
        ('inf',
         ('d9d6a278a3e051c83ea82761', 21, '0x0.0p+0', '0x0.0p+0'),
         ('5f1151465b2bb2e7e0a1153d', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, normals x 1e200, offsets x 1e-100, float64':
        ('inf',
         ('d9d6a278a3e051c83ea82761', 21, '0x0.0p+0', '0x0.0p+0'),
         ('5f1151465b2bb2e7e0a1153d', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, normals x 1e-200, float64':
        ('inf',
         ('d9d6a278a3e051c83ea82761', 21, '0x0.0p+0', '0x0.0p+0'),
         ('5f1151465b2bb2e7e0a1153d', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, normals in one plane, float64':
        ('inf',
         ('d9d6a278a3e051c83ea82761', 21, '0x0.0p+0', '0x0.0p+0'),
         ('5f1151465b2bb2e7e0a1153d', 7, '0x0.0p+0', '0x0.0p+0')),
    '7 rows, unit normals and copies x (1 + 1e-13), float64':
        ('inf',
         ('e7c3f3c49e83947b6b042893', 42, '0x0.0p+0', '0x0.0p+0'),
         ('86e2c39030a3c715757461c0', 14, '0x0.0p+0', '0x0.0p+0')),
    '12 rows, random, float32':
        ('0x1.f6c8ac0000000p-2',
         ('1b36862e51882e1e8f03e78b', 0, '0x1.9ca66e0000000p-3', '0x1.182258ed00000p+0'),
         ('6d177055924d3a23b1886b15', 0, '0x1.71a7b80000000p-2', '0x1.8926329800000p+0')),
    '12 rows, unit normals, float32':
        ('0x1.9183760000000p+2',
         ('c3f1c8bd6cf941db4c986e80', 0, '0x1.a93b160000000p+0', '0x1.42f526fe00000p+4'),
         ('059b9f020f604b8421ac6768', 0, '0x1.e608720000000p+0', '0x1.a596d5c000000p+3')),
    '12 rows, offsets of both signs, float32':
        ('0x0.0p+0',
         ('81c611f35bff79491538b2f7', 0, '0x0.0p+0', '0x0.0p+0'),
         ('17b0761f87b081d5cf10757c', 0, '0x0.0p+0', '0x0.0p+0')),
    '12 rows, a zero row, float32':
        ('0x1.f842ce0000000p-2',
         ('8e840e23608153bea6d94aca', 0, '0x1.9ca66e0000000p-3', '0x1.1805ffdc60000p+0'),
         ('87cc9e7756914e74ad2d9527', 0, '0x1.7a3dbe0000000p-2', '0x1.8a042f9000000p+0')),
    '12 rows, a NaN coefficient, float32':
        ('nan',
         ('6ae8a23160928b63417221cf', 36, '0x0.0p+0', '0x0.0p+0'),
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0')),
    '12 rows, an infinite offset, float32':
        ('0x1.f8ef500000000p-2',
         ('c2c15f3482a75ea053a4fdc1', 0, '0x1.9ca66e0000000p-3', '0x1.19c6fa6c80000p+0'),
         ('f294b3cdf3f696db41bd6120', 0, '0x1.71de6a0000000p-2', '0x1.8ab1121800000p+0')),
    '12 rows, normals x 1e-200, float32':
        ('inf',
         ('6ae8a23160928b63417221cf', 36, '0x0.0p+0', '0x0.0p+0'),
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0')),
    '12 rows, normals in one plane, float32':
        ('inf',
         ('6ae8a23160928b63417221cf', 36, '0x0.0p+0', '0x0.0p+0'),
         ('2cf196b3d5b5509c0ea746fa', 12, '0x0.0p+0', '0x0.0p+0')),
    '12 rows, unit normals and copies x (1 + 1e-13), float32':
        ('0x1.9183760000000p+2',
         ('e40f6042eeb857c3c68a0584', 0, '0x1.a93b160000000p+0', '0x1.42f526fe00000p+4'),
         ('53237c0cab2319ce34010c5a', 0, '0x1.e608720000000p+0', '0x1.a596d5c000000p+3')),
    '12 rows, random, float64':
        ('0x1.f6c8ac3af803cp-2',
         ('2939f94cb756e03ee41bc6df', 0, '0x1.9ca66d8647542p-3', '0x1.182259218dafbp+0'),
         ('fdb2d4a5e22e5f699cbad93f', 0, '0x1.71a7b8ad2e340p-2', '0x1.8926331183ba6p+0')),
    '12 rows, unit normals, float64':
        ('0x1.9183770e1f0f3p+2',
         ('3ce40f5bd648f1cdea63a15f', 0, '0x1.a93b160ef594fp+0', '0x1.42f52795b13aap+4'),
         ('26815612812280bd7e0a17a8', 0, '0x1.e60872a03af92p+0', '0x1.a596d69ba09cbp+3')),
    '12 rows, offsets of both signs, float64':
        ('0x0.0p+0',
         ('2d5565fb483d8ea4525a7a92', 0, '0x0.0p+0', '0x0.0p+0'),
         ('2ea9ab9198d1638007400cd2', 0, '0x0.0p+0', '0x0.0p+0')),
    '12 rows, a zero row, float64':
        ('0x1.f842ce7948dd8p-2',
         ('51438af1c96af2571d58a669', 0, '0x1.9ca66d8647545p-3', '0x1.18060026cf160p+0'),
         ('a4791c750d5a078eaddb244c', 0, '0x1.7a3dbdc0dbf44p-2', '0x1.8a042fd092687p+0')),
    '12 rows, a NaN coefficient, float64':
        ('nan',
         ('5dda0798838820a781feca1b', 36, '0x0.0p+0', '0x0.0p+0'),
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0')),
    '12 rows, an infinite offset, float64':
        ('0x1.f8ef51151e9d4p-2',
         ('de2f4929af64396adc48cb21', 0, '0x1.9ca66d8647542p-3', '0x1.19c6fa9f232a3p+0'),
         ('e9a41e52c052edb81e7fc15e', 0, '0x1.71de6b534dfe2p-2', '0x1.8ab112fc27a4bp+0')),
    '12 rows, normals x 1e200, offsets x 1e-100, float64':
        ('0x0.0p+0',
         ('2d5565fb483d8ea4525a7a92', 0, '0x0.0p+0', '0x0.0p+0'),
         ('2ea9ab9198d1638007400cd2', 0, '0x0.0p+0', '0x0.0p+0')),
    '12 rows, normals x 1e-200, float64':
        ('inf',
         ('56a61c61a557ad623ffd3da7', 0, 'inf', 'inf'),
         ('a76af940472680b4dcbe6dd7', 0, 'inf', 'inf')),
    '12 rows, normals in one plane, float64':
        ('inf',
         ('5dda0798838820a781feca1b', 36, '0x0.0p+0', '0x0.0p+0'),
         ('f6b58729fe6038f1ad0e8df5', 12, '0x0.0p+0', '0x0.0p+0')),
    '12 rows, unit normals and copies x (1 + 1e-13), float64':
        ('0x1.9183770e1e8adp+2',
         ('bf1fcb37806e3ef3c5ba52ec', 0, '0x1.a93b160ef4da5p+0', '0x1.42f52795b0acbp+4'),
         ('38eca30c5ac7c7d8b6f755fb', 0, '0x1.e60872a03a58ep+0', '0x1.a596d69ba011cp+3')),
    '30 rows, random, float32':
        ('0x1.9236680000000p-4',
         ('ec66ea41147bb3fb11337616', 0, '0x1.2894cc0000000p-5', '0x1.d72b535a40000p-3'),
         ('10c5c93b282a678ce78a00a8', 0, '0x1.acee540000000p-4', '0x1.18769b6400000p-1')),
    '30 rows, unit normals, float32':
        ('0x1.41fa740000000p+2',
         ('c08945e48ceed9631245eb7c', 0, '0x1.3127180000000p-1', '0x1.0531e066b0000p+4'),
         ('d25dd533f2db7f015306b366', 0, '0x1.54157c0000000p-1', '0x1.5213c5f000000p+3')),
    '30 rows, offsets of both signs, float32':
        ('0x0.0p+0',
         ('d3df611a0ed2e328b050d285', 0, '0x0.0p+0', '0x0.0p+0'),
         ('6edd9f6f9cc92cded36e6c4a', 0, '0x0.0p+0', '0x0.0p+0')),
    '30 rows, a zero row, float32':
        ('0x1.9236680000000p-4',
         ('ec66ea41147bb3fb11337616', 0, '0x1.2894cc0000000p-5', '0x1.d72b535a40000p-3'),
         ('10c5c93b282a678ce78a00a8', 0, '0x1.acee540000000p-4', '0x1.18769b6400000p-1')),
    '30 rows, a NaN coefficient, float32':
        ('nan',
         ('7a380837e3bd82e44ded0344', 90, '0x0.0p+0', '0x0.0p+0'),
         ('62d05a2dbcc1643ab5e2d33e', 30, '0x0.0p+0', '0x0.0p+0')),
    '30 rows, an infinite offset, float32':
        ('0x1.b31cbe0000000p-4',
         ('d9e524bbe69851a7031d407c', 0, '0x1.4f2bf40000000p-5', '0x1.f1833b9640000p-3'),
         ('4423164e547ad5d00f357316', 0, '0x1.e74c3c0000000p-4', '0x1.2842b2e400000p-1')),
    '30 rows, normals x 1e-200, float32':
        ('inf',
         ('7a380837e3bd82e44ded0344', 90, '0x0.0p+0', '0x0.0p+0'),
         ('62d05a2dbcc1643ab5e2d33e', 30, '0x0.0p+0', '0x0.0p+0')),
    '30 rows, normals in one plane, float32':
        ('inf',
         ('7a380837e3bd82e44ded0344', 90, '0x0.0p+0', '0x0.0p+0'),
         ('62d05a2dbcc1643ab5e2d33e', 30, '0x0.0p+0', '0x0.0p+0')),
    '30 rows, unit normals and copies x (1 + 1e-13), float32':
        ('0x1.41fa740000000p+2',
         ('10a30ab98f4ea6302c6725d6', 0, '0x1.3127180000000p-1', '0x1.0531e066b0000p+4'),
         ('bc43515cb6ef202fc15ad85d', 0, '0x1.54157c0000000p-1', '0x1.5213c5f000000p+3')),
    '30 rows, random, float64':
        ('0x1.9236698f9eb53p-4',
         ('1b8ce61659cabe877eb6e616', 0, '0x1.2894ce510e1c4p-5', '0x1.d72b5475f3385p-3'),
         ('658f1ac1c5f8239a1142f0f3', 0, '0x1.acee57ba261dbp-4', '0x1.18769c520e0acp-1')),
    '30 rows, unit normals, float64':
        ('0x1.41fa73b1a0eefp+2',
         ('afbe089cc04853a97c825135', 0, '0x1.312719110242cp-1', '0x1.0531e0d7dcb1dp+4'),
         ('f1bfda9b4a2758e711dd3613', 0, '0x1.54157b5e0f13bp-1', '0x1.5213c6474f614p+3')),
    '30 rows, offsets of both signs, float64':
        ('0x0.0p+0',
         ('fe2f74a1e0b16a66452888eb', 0, '0x0.0p+0', '0x0.0p+0'),
         ('2dfba633817046c7f559ed4b', 0, '0x0.0p+0', '0x0.0p+0')),
    '30 rows, a zero row, float64':
        ('0x1.9236698f9eb53p-4',
         ('1b8ce61659cabe877eb6e616', 0, '0x1.2894ce510e1c4p-5', '0x1.d72b5475f3385p-3'),
         ('658f1ac1c5f8239a1142f0f3', 0, '0x1.acee57ba261dbp-4', '0x1.18769c520e0acp-1')),
    '30 rows, a NaN coefficient, float64':
        ('nan',
         ('9efb6c9fb222842f79993def', 90, '0x0.0p+0', '0x0.0p+0'),
         ('05b1cf66fdac11d203e6cdc5', 30, '0x0.0p+0', '0x0.0p+0')),
    '30 rows, an infinite offset, float64':
        ('0x1.b31cbddb5b429p-4',
         ('706ff37078395f1cc3005e90', 0, '0x1.4f2bf490996e8p-5', '0x1.f1833c8f8e5fbp-3'),
         ('674448038ee147a359179cfe', 0, '0x1.e74c3dab7c42cp-4', '0x1.2842b3fbaed84p-1')),
    '30 rows, normals x 1e200, offsets x 1e-100, float64':
        ('0x0.0p+0',
         ('fe2f74a1e0b16a66452888eb', 0, '0x0.0p+0', '0x0.0p+0'),
         ('2dfba633817046c7f559ed4b', 0, '0x0.0p+0', '0x0.0p+0')),
    '30 rows, normals x 1e-200, float64':
        ('inf',
         ('adf8cbf8de0ee0b14a9e2ae7', 0, 'inf', 'inf'),
         ('d8b3ad9d6791ae7da153b219', 0, 'inf', 'inf')),
    '30 rows, normals in one plane, float64':
        ('inf',
         ('9efb6c9fb222842f79993def', 90, '0x0.0p+0', '0x0.0p+0'),
         ('05b1cf66fdac11d203e6cdc5', 30, '0x0.0p+0', '0x0.0p+0')),
    '30 rows, unit normals and copies x (1 + 1e-13), float64':
        ('0x1.41fa73b1a084fp+2',
         ('8f916d3e067aeab4c610d095', 0, '0x1.3127191101bcfp-1', '0x1.0531e0d7dc3f1p+4'),
         ('955710e151ef2cad27665288', 0, '0x1.54157b5e0ea31p-1', '0x1.5213c6474ef1ep+3')),
    '120 rows, random, float32':
        ('0x1.5acb0a0000000p-6',
         ('7e48fc3d46db349eb84a5a05', 0, '0x1.b404880000000p-8', '0x1.734b3ad900000p-5'),
         ('f0ac9a92410dc459375d02f2', 0, '0x1.8738e40000000p-5', '0x1.869e4f9000000p-3')),
    '120 rows, unit normals, float32':
        ('0x1.1a6e8a0000000p+2',
         ('63c185c324e3faf4a1736f18', 0, '0x1.99be060000000p-3', '0x1.bf8b651de0000p+3'),
         ('ab63ea47d377fb9db2c864d6', 0, '0x1.bd21980000000p-3', '0x1.288daa6480000p+3')),
    '120 rows, offsets of both signs, float32':
        ('0x0.0p+0',
         ('52dbd4365b026555e3382c05', 0, '0x0.0p+0', '0x0.0p+0'),
         ('4b48f21a4b7a02bfbec19ef8', 0, '0x0.0p+0', '0x0.0p+0')),
    '120 rows, a zero row, float32':
        ('0x1.5acb0a0000000p-6',
         ('7e48fc3d46db349eb84a5a05', 0, '0x1.b404880000000p-8', '0x1.734b3ad900000p-5'),
         ('f0ac9a92410dc459375d02f2', 0, '0x1.8738e40000000p-5', '0x1.869e4f9000000p-3')),
    '120 rows, a NaN coefficient, float32':
        ('nan',
         ('75dfeca2ad80a0b0fc313db7', 360, '0x0.0p+0', '0x0.0p+0'),
         ('ab0d3c76be690f83bf3b9867', 120, '0x0.0p+0', '0x0.0p+0')),
    '120 rows, an infinite offset, float32':
        ('0x1.5acb0a0000000p-6',
         ('7e48fc3d46db349eb84a5a05', 0, '0x1.b404880000000p-8', '0x1.734b3ad900000p-5'),
         ('f0ac9a92410dc459375d02f2', 0, '0x1.8738e40000000p-5', '0x1.869e4f9000000p-3')),
    '120 rows, normals x 1e-200, float32':
        ('inf',
         ('75dfeca2ad80a0b0fc313db7', 360, '0x0.0p+0', '0x0.0p+0'),
         ('ab0d3c76be690f83bf3b9867', 120, '0x0.0p+0', '0x0.0p+0')),
    '120 rows, normals in one plane, float32':
        ('inf',
         ('75dfeca2ad80a0b0fc313db7', 360, '0x0.0p+0', '0x0.0p+0'),
         ('ab0d3c76be690f83bf3b9867', 120, '0x0.0p+0', '0x0.0p+0')),
    '120 rows, unit normals and copies x (1 + 1e-13), float32':
        ('0x1.1a6e8a0000000p+2',
         ('2dfae1853772e0c29b3eda05', 0, '0x1.99be060000000p-3', '0x1.bf8b651de0000p+3'),
         ('bd8bee8b7bfa1709d64d0f7f', 0, '0x1.bd21980000000p-3', '0x1.288daa6480000p+3')),
    '120 rows, random, float64':
        ('0x1.5acb0a811e95dp-6',
         ('b3530e0f8f32bf7c517fd33d', 0, '0x1.b4048aab5c590p-8', '0x1.734b3c9e39cb7p-5'),
         ('beed30fc00e8c7b650790119', 0, '0x1.8738e68d8bb85p-5', '0x1.869e515bce00fp-3')),
    '120 rows, unit normals, float64':
        ('0x1.1a6e8a43427b7p+2',
         ('d3ec1de1d5b4aac4ad19979a', 0, '0x1.99be065c7220cp-3', '0x1.bf8b65af62a83p+3'),
         ('66e4cce01b3ca19007c0dd94', 0, '0x1.bd21970af1871p-3', '0x1.288daac69f67ep+3')),
    '120 rows, offsets of both signs, float64':
        ('0x0.0p+0',
         ('39a68c2004ed4a20edb148b7', 0, '0x0.0p+0', '0x0.0p+0'),
         ('3dc463a76fc170607c07b104', 0, '0x0.0p+0', '0x0.0p+0')),
    '120 rows, a zero row, float64':
        ('0x1.5acb0a811e95dp-6',
         ('b3530e0f8f32bf7c517fd33d', 0, '0x1.b4048aab5c590p-8', '0x1.734b3c9e39cb7p-5'),
         ('beed30fc00e8c7b650790119', 0, '0x1.8738e68d8bb85p-5', '0x1.869e515bce00fp-3')),
    '120 rows, a NaN coefficient, float64':
        ('nan',
         ('24c2b1bdf147d067e3ffbc4a', 360, '0x0.0p+0', '0x0.0p+0'),
         ('1045bf5b7a34b486c513733a', 120, '0x0.0p+0', '0x0.0p+0')),
    '120 rows, an infinite offset, float64':
        ('0x1.5acb0a811e95dp-6',
         ('b3530e0f8f32bf7c517fd33d', 0, '0x1.b4048aab5c590p-8', '0x1.734b3c9e39cb7p-5'),
         ('beed30fc00e8c7b650790119', 0, '0x1.8738e68d8bb85p-5', '0x1.869e515bce00fp-3')),
    '120 rows, normals x 1e200, offsets x 1e-100, float64':
        ('0x0.0p+0',
         ('39a68c2004ed4a20edb148b7', 0, '0x0.0p+0', '0x0.0p+0'),
         ('3dc463a76fc170607c07b104', 0, '0x0.0p+0', '0x0.0p+0')),
    '120 rows, normals x 1e-200, float64':
        ('inf',
         ('6244d8f95ddc6130a187187c', 0, 'inf', 'inf'),
         ('afebded8ac8724c9e40ce9de', 0, 'inf', 'inf')),
    '120 rows, normals in one plane, float64':
        ('inf',
         ('24c2b1bdf147d067e3ffbc4a', 360, '0x0.0p+0', '0x0.0p+0'),
         ('1045bf5b7a34b486c513733a', 120, '0x0.0p+0', '0x0.0p+0')),
    '120 rows, unit normals and copies x (1 + 1e-13), float64':
        ('0x1.1a6e8a43421e5p+2',
         ('fe3f65d9130cc3151ed2b1fd', 0, '0x1.99be065c716c8p-3', '0x1.bf8b65af61e39p+3'),
         ('6a3d183f527a58ac75d87f2d', 0, '0x1.bd21970af0f41p-3', '0x1.288daac69f062p+3')),
}
LARGE = {
    '2048 tangent planes 0 away, in order':
        ('0x1.0ce0bef3753e5p+2',
         ('e7b0c84fabbc6ea9c4165de7', 0, '0x1.06d2896f6fb2ep-6', '0x1.a79df921059e4p+3'),
         ('702856781c0f06441bb26317', 0, '0x1.43b67ee088754p-6', '0x1.1a5262193b1abp+3')),
    '2048 tangent planes 1000 away, in order':
        ('0x1.0ce0bef375422p+2',
         ('342894378449aca3ea826b2d', 0, '0x1.3c58d05a68e35p+4', '0x1.58a1932e5d079p+14'),
         ('7ff6a9a0dcfc23c35c7f920e', 0, '0x1.43b67ee08d9e6p-6', '0x1.1a5262193b1d8p+3')),
    '2048 tangent planes 1000 away, reversed':
        ('0x1.0ce0bef37541bp+2',
         ('8a93bf5deaf51c35edbd3d07', 0, '0x1.3c58d05a68debp+4', '0x1.58a1932e5d079p+14'),
         ('b41b9f5d63524f39a4b36e98', 0, '0x1.43b67ee08d99bp-6', '0x1.1a5262193b1d8p+3')),
    '2048 tangent planes 1e+06 away, in order':
        ('0x1.0ce0bef36c515p+2',
         ('b5d23ded5a749c0bfff99a13', 0, '0x1.34b784adfe5bep+14', '0x1.508dc75be20bdp+24'),
         ('dc6ba6ebd795def781e8aba2', 0, '0x1.43b67ecfc9d28p-6', '0x1.1a52621934db7p+3')),
    '250 tangent planes 1000 away, in order':
        ('0x1.12a492d07ede5p+2',
         ('cb50e5a7e4b880c4dd8b225c', 0, '0x1.b2d898ae6f01fp+6', '0x1.6005533b499b7p+14'),
         ('d0c73c5a71f31ae2454c0d8f', 0, '0x1.bcfdfaa23998fp-4', '0x1.2060008e1ed00p+3')),
    '250 tangent planes 1000 away, reversed':
        ('0x1.12a492d07ede3p+2',
         ('28d2aa995cfb3e097046e9d0', 0, '0x1.b2d898ae6f026p+6', '0x1.6005533b499b8p+14'),
         ('4c7fa6fb49860bab324c3610', 0, '0x1.bcfdfaa239996p-4', '0x1.2060008e1ed00p+3')),
    '250 tangent planes 1000 away, shuffled':
        ('0x1.12a492d07ede1p+2',
         ('f0bca321d16ae862bf0f5885', 0, '0x1.b2d898ae6f01ap+6', '0x1.6005533b499b7p+14'),
         ('f746d1185377a86808964918', 0, '0x1.bcfdfaa239989p-4', '0x1.2060008e1ed00p+3')),
    '1000 tangent planes 5 away, in order':
        ('0x1.0da47f83b2001p+2',
         ('a13eb29cf61d37af9ba8f058', 0, '0x1.55e321eebc5b0p-3', '0x1.ba620691853e9p+6'),
         ('f23b58bf939e39297e98ccb0', 0, '0x1.0781a5e9eca82p-5', '0x1.1b1fec4a47b30p+3')),
}
THIN = {
    '34-row prism 1e-40 thick, 32 rows again as they are':
        ('0x1.bc35ebeb4ef3fp-131',
         ('6e0613d4be65289d027258ac', 0, '0x1.f05933997490cp-8', '0x1.fcc68c5b984c7p-6'),
         ('06050aafa4a7ec8829fc1379', 0, '0x1.1d8f6469c9160p+1', '0x1.1d8f6469c9160p+2')),
    '34-row prism 1e-40 thick, 32 rows again times 2':
        ('0x1.bc35ebeb4ef3fp-131',
         ('65da00de215c9f9f6ab8d494', 0, '0x1.f05933997490cp-8', '0x1.fcc68c5b984c7p-6'),
         ('5c5016bdefda08a0fdaf9bb5', 0, '0x1.1d8f6469c9160p+1', '0x1.1d8f6469c9160p+2')),
    '34-row prism 1e-40 thick, 32 rows again times 1 +- 1e-13':
        ('0x1.8d05747dfd5ebp-207',
         ('63c14695c6e9fedf7225e98c', 0, '0x1.245e7f1617d82p-82', '0x1.63790ff1381eep-81'),
         ('ec61f8ba2cd579db712114dc', 0, '0x1.fe72f72ff09aap-75', '0x1.fe72f72ff09aap-74')),
    '40-row prism 1e-40 thick, 30 rows again as they are':
        ('0x1.b98858cc9d5e1p-131',
         ('678dae18bf37898f5b568f80', 0, '0x1.361bbe0f15feap-9', '0x1.e9e482b01af23p-8'),
         ('0b24b29a679ad894b44ea26a', 0, '0x1.1bd6abeddeb3bp+1', '0x1.1bd6abeddeb3bp+2')),
    '40-row prism 1e-40 thick, 30 rows again times 1 +- 1e-13':
        ('0x1.bac481196d850p-132',
         ('7c5065330fa22c07078ea8af', 0, '0x1.8db87c63ab853p-2', '0x1.60a9df38736c3p+0'),
         ('7fa149964357d9948d02d573', 0, '0x1.1ca1e9b4c22f0p+0', '0x1.1ca1e9b4c21f6p+1')),
    '50-row prism 1e-40 thick, 50 rows again times 1 +- 1e-13':
        ('0x1.0543670e7ea0ep-205',
         ('c915c6f1682cf30a1ce82393', 0, '0x1.0e4d5cf32e597p-85', '0x1.a4f1d4155c31dp-84'),
         ('d22dae0373d3fd21d3fbebca', 0, '0x1.4fe7c95379c1bp-73', '0x1.4fe7c95379af4p-72')),
    '100-row prism 1e-40 thick, 50 rows again times 1 +- 1e-13':
        ('0x0.0p+0',
         ('967eedb2dc77a95e6270119e', 0, '0x0.0p+0', '0x0.0p+0'),
         ('655a3ef0465a9f30fddf25f4', 0, '0x0.0p+0', '0x0.0p+0')),
    '150-row prism 1e-40 thick, 150 rows again times 1 +- 1e-13':
        ('0x1.4c5d6d55bcabap-207',
         ('0c11ba08efcb3bf51557c472', 0, '0x1.dd5d659e70296p-89', '0x1.05e2db8049cb8p-86'),
         ('5390a109a553aa132c686c2c', 0, '0x1.ab5212e2fda65p-75', '0x1.ab5212e2fd8edp-74')),
    '66-row prism 1e-40 thick, 0 rows again as they are':
        ('0x0.0p+0',
         ('c87499548f9efbd98c824a95', 0, '0x0.0p+0', '0x0.0p+0'),
         ('8889eb3cdd3d0ac94711b47c', 0, '0x0.0p+0', '0x0.0p+0')),
    '100-row prism 1e-40 thick, 0 rows again as they are':
        ('0x0.0p+0',
         ('a0ee989ed2a0a2e3626520af', 0, '0x0.0p+0', '0x0.0p+0'),
         ('67042dfda5683aead81b6055', 0, '0x0.0p+0', '0x0.0p+0')),
}

if __name__ == "__main__":
    import pathlib
    import sys

    here = pathlib.Path(__file__).resolve()
    sys.path.insert(0, str(here.parent))
    import jax

    jax.config.update("jax_enable_x64", True)
    import test_halfspaces as t

    def table(name, cases):
        lines = [f"{name} = {{"]
        for case, a, b, dtype in cases:
            volume, da, db = t.polyhedron_bits_row(a, b, dtype)
            lines += [f"    {case!r}:", f"        ({volume!r},", f"         {da!r},", f"         {db!r}),"]
        return "\n".join(lines + ["}"])

    text = here.read_text()
    head, tail = text.split("\nSMALL = ", 1)
    tail = tail[tail.index('\nif __name__ == "__main__":'):]
    body = "\n".join([table("SMALL", t.polyhedron_bits_cases()), table("LARGE", t.large_polyhedron_bits_cases()),
                      table("THIN", t.thin_polyhedron_bits_cases())])
    here.write_text(head + "\n" + body + "\n" + tail)
