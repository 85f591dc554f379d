import { describe, expect, it } from 'vitest';
import { defaults, FILTERS, filterGroups, findFilter, formatValue, positionOf, snap, valueAt, SLIDER_POSITIONS } from './catalogue';

describe('filter catalogue', () => {
  it('lists the eight filters under their groups in catalogue order', () => {
    expect(FILTERS.map((f) => f.id)).toEqual([
      'gaussian_blur',
      'lens_blur',
      'motion_blur',
      'twirl',
      'add_noise',
      'mosaic',
      'unsharp_mask',
      'emboss',
    ]);
    expect(filterGroups().map((g) => [g.group, g.filters.map((f) => f.label)])).toEqual([
      ['Blur', ['Gaussian Blur', 'Lens Blur', 'Motion Blur']],
      ['Distort', ['Twirl']],
      ['Noise', ['Add Noise']],
      ['Pixelate', ['Mosaic']],
      ['Sharpen', ['Unsharp Mask']],
      ['Stylize', ['Emboss']],
    ]);
    expect(defaults(findFilter('lens_blur')!)).toEqual({ lens_radius: 10, lens_brightness: 0, lens_threshold: 255 });
    expect(findFilter('Gaussian Blur')).toBeUndefined();
  });

  it('maps log-curve sliders evenly over ratios and snaps to the step', () => {
    const radius = findFilter('gaussian_blur')!.controls[0];
    expect(valueAt(radius, 0)).toBe(0.1);
    expect(valueAt(radius, SLIDER_POSITIONS)).toBe(250);
    // Half the travel is the geometric middle: √(0.1 × 250) = 5.
    expect(valueAt(radius, SLIDER_POSITIONS / 2)).toBe(5);
    expect(positionOf(radius, 5)).toBe(SLIDER_POSITIONS / 2);
    const angle = findFilter('motion_blur')!.controls[0];
    expect(angle.logCurve).toBe(false);
    expect(valueAt(angle, SLIDER_POSITIONS / 2)).toBe(0);
    expect(valueAt(angle, 0)).toBe(-90);
    // Every position gives a value on the grid, inside the range, that maps back near itself.
    for (const f of FILTERS) {
      for (const c of f.controls) {
        for (let p = 0; p <= SLIDER_POSITIONS; p += 50) {
          const v = valueAt(c, p);
          expect(v).toBeGreaterThanOrEqual(c.min);
          expect(v).toBeLessThanOrEqual(c.max);
          expect(snap(c, v)).toBe(v);
        }
        expect(snap(c, c.defaultValue)).toBe(c.defaultValue);
      }
    }
  });

  it('shows values with the step decimals and the unit as given', () => {
    const [amount, radius, threshold] = findFilter('unsharp_mask')!.controls;
    expect(formatValue(amount, 100)).toBe('100%');
    expect(formatValue(radius, 1)).toBe('1.0 px');
    expect(formatValue(threshold, 3)).toBe('3 levels');
    expect(formatValue(findFilter('emboss')!.controls[0], 135)).toBe('135°');
  });
});
